// The shared inotify instance: its watch table, the task that reads it for every subscriber, and
// the offer of each record to the subscribers that asked for it.
#include "platform/change_notices.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/retry.h"
#include "platform/system_error_text.h"
#include "platform/watch_budget.h"

namespace platform {
namespace {

// Records every holder of a watch is given, whatever it asked for: the watch's end.
constexpr uint32_t kAlwaysGiven = IN_IGNORED | IN_UNMOUNT;

std::unique_ptr<ChangeNotices>& sharedInstance() {
  static std::unique_ptr<ChangeNotices> instance;
  return instance;
}

// Reads in one turn of the reading task: 1 MiB, more than the kernel queues by default.
constexpr int kReadsPerTurn = 64;

// The wall clock as the file systems stamp new files with it: its coarse reading, one tick of the
// kernel's timer behind the finest one at most.
timespec fileClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

}  // namespace

Result<ChangeNotices*> ChangeNotices::shared() {
  if (!sharedInstance()) {
    const Status made = renewShared();
    if (!made.ok()) return made;
  }
  return sharedInstance().get();
}

Status ChangeNotices::renewShared() {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Status::failure(errnoText(errno));
  sharedInstance() = std::make_unique<ChangeNotices>(UniqueFd(fd));
  return Status();
}

ChangeNotices::ChangeNotices(UniqueFd fd)
    : fd_(std::move(fd)),
      readable_(std::make_unique<Readable>(fd_.get())),
      buffer_(kRecordBufferSize),
      lastEmptied_(fileClockNow()) {
  ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

ChangeNotices::~ChangeNotices() = default;

void ChangeNotices::hold(std::string_view role) { heldRoles_.emplace_back(role); }

void ChangeNotices::release(std::string_view role) {
  std::erase(heldRoles_, role);
  wakeTheWaiting();
}

bool ChangeNotices::held(const Subscriber& subscriber) const {
  return !heldRoles_.empty() &&
         std::find(heldRoles_.begin(), heldRoles_.end(), subscriber.role_) != heldRoles_.end();
}

void ChangeNotices::wakeTheWaiting() {
  for (const Readable::Turn turn : {Readable::Turn::kFirst, Readable::Turn::kLast}) {
    for (Subscriber* s : subscribers_) {
      if (s->turn_ != turn || s->waiting_ == nullptr || !s->news_ || held(*s)) continue;
      Subscriber::News* waiting = std::exchange(s->waiting_, nullptr);
      if (waiting->cancel_ != nullptr) waiting->cancel_->remove(*waiting);
      EventLoop::current().schedule(waiting->task_);
    }
  }
}

void ChangeNotices::deliverError(std::string_view text, bool lost) {
  const Notice error{-1, 0, {}, text, lost};
  // A subscriber may go while it folds (a test's); the list is walked by position.
  for (size_t i = 0; i < subscribers_.size(); ++i) {
    Subscriber* s = subscribers_[i];
    if (s->fold(error)) s->news_ = true;
  }
}

void ChangeNotices::dispatch(std::string_view bytes) {
  walkRecords(
      bytes,
      [this](const RawRecord& record) {
        const auto watch = watches_.find(record.watch);
        if (watch == watches_.end()) return;  // a watch given up since the kernel queued this
        const Notice notice{record.watch, record.mask, record.name, {}, false};
        for (const Holder& holder : watch->second) {
          if ((record.mask & (holder.mask | kAlwaysGiven)) == 0) continue;
          if (holder.subscriber->fold(notice)) holder.subscriber->news_ = true;
        }
        // The kernel has ended the watch; a later one may get its number.
        if (record.mask & IN_IGNORED) watches_.erase(watch);
      },
      [this](std::string_view text, bool lost) { deliverError(text, lost); });
}

void ChangeNotices::startReading() {
  EventLoop& loop = EventLoop::current();
  if (readerLoop_ == loop.id()) return;
  readerLoop_ = loop.id();
  loop.spawn(readForEveryone());
}

Task<> ChangeNotices::readForEveryone() {
  // The loop that runs this task may end before the instance does (a test's loop): the next
  // subscriber to wait starts it again on its own loop.
  struct Ending {
    ChangeNotices& notices;
    ~Ending() {
      notices.readerLoop_ = 0;
      notices.readerPaused_ = {};
    }
  } ending{*this};
  for (;;) {
    const Readable::Woken woken = co_await readable_->wait();
    Read read = Read::kFailed;
    if (woken == Readable::Woken::kFailed) {
      deliverError(errnoText(errno), false);
    } else {
      // Everything there is, so that no subscriber's share waits in the kernel's queue; more than
      // the kernel can queue, and the rest waits for the next turn.
      for (int reads = 0; reads < kReadsPerTurn; ++reads) {
        read = readOnce();
        if (read != Read::kMore) break;
      }
    }
    wakeTheWaiting();
    if (read == Read::kMore) {
      co_await EventLoop::current().yield();
    } else if (read == Read::kFailed) {
      // An error that stays (a read that fails, an end of file) would be met again at once: the
      // next read waits until a subscriber asks again.
      struct Paused {
        ChangeNotices& notices;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> task) { notices.readerPaused_ = task; }
        void await_resume() const noexcept {}
      };
      Paused paused{*this};
      co_await paused;
    }
  }
}

ChangeNotices::Read ChangeNotices::readOnce() {
  // Taken before the read, so that errno is the read's: should the read empty the queue, whatever
  // was queued before this moment is in what it took. Kept only once the records are offered: an
  // overflow among them happened after the queue was last found empty, not after this read.
  const timespec now = fileClockNow();
  const ssize_t n = retryOnEintr([&] { return ::read(fd_.get(), buffer_.data(), buffer_.size()); });
  const bool emptied = readEmptiedQueue(n, buffer_.size());
  if (emptied) readable_->drained();
  if (n < 0 && errno == EAGAIN) {
    lastEmptied_ = now;
    return Read::kEmptied;
  }
  if (n < 0) {
    deliverError(errnoText(errno), false);
    return Read::kFailed;
  }
  dispatch(std::string_view(buffer_.data(), static_cast<size_t>(n)));
  // A read of nothing is an end of file, which lasts.
  if (n == 0) return Read::kFailed;
  if (!emptied) return Read::kMore;
  lastEmptied_ = now;
  return Read::kEmptied;
}

void ChangeNotices::readNow() {
  for (int reads = 0; reads < kReadsPerTurn && readOnce() == Read::kMore; ++reads) {
  }
  wakeTheWaiting();
}

ChangeNotices::Subscriber::Subscriber(ChangeNotices& notices, std::string_view role,
                                      Readable::Turn turn)
    : notices_(notices), role_(role), turn_(turn) {
  notices_.subscribers_.push_back(this);
}

ChangeNotices::Subscriber::~Subscriber() {
  for (auto watch = notices_.watches_.begin(); watch != notices_.watches_.end();) {
    std::erase_if(watch->second, [this](const Holder& h) { return h.subscriber == this; });
    if (watch->second.empty()) {
      ::inotify_rm_watch(notices_.fd_.get(), watch->first);
      watch = notices_.watches_.erase(watch);
    } else {
      ++watch;
    }
  }
  std::erase(notices_.subscribers_, this);
}

int ChangeNotices::Subscriber::watch(const std::string& path, uint32_t mask) {
  // Added to what the kernel watches for already, since the watch may be another subscriber's too.
  const auto add = [&] {
    return ::inotify_add_watch(notices_.fd_.get(), path.c_str(), mask | IN_MASK_ADD);
  };
  int watch = add();
  if (watch < 0 && errno == ENOSPC && reclaimSpareWatches()) watch = add();
  if (watch < 0) return -1;
  std::vector<Holder>& holders = notices_.watches_[watch];
  const auto mine = std::find_if(holders.begin(), holders.end(),
                                 [this](const Holder& h) { return h.subscriber == this; });
  if (mine != holders.end()) {
    mine->mask = mask;
  } else {
    holders.push_back(Holder{this, mask});
  }
  return watch;
}

void ChangeNotices::Subscriber::unwatch(int watch) {
  const auto found = notices_.watches_.find(watch);
  if (found == notices_.watches_.end()) return;
  std::erase_if(found->second, [this](const Holder& h) { return h.subscriber == this; });
  if (!found->second.empty()) return;
  ::inotify_rm_watch(notices_.fd_.get(), watch);
  notices_.watches_.erase(found);
}

ChangeNotices::Subscriber::News::~News() {
  if (subscriber_.waiting_ == this) subscriber_.waiting_ = nullptr;
  if (cancel_ != nullptr) cancel_->remove(*this);
}

bool ChangeNotices::Subscriber::News::await_ready() {
  ChangeNotices& notices = subscriber_.notices_;
  notices.startReading();
  // Someone who has taken everything asks again: a reading task paused on a lasting error reads
  // once more.
  if (notices.readerPaused_ && !subscriber_.news_) {
    EventLoop::current().schedule(std::exchange(notices.readerPaused_, {}));
  }
  if (cancel_ != nullptr && cancel_->raised()) return true;
  return subscriber_.news_ && !notices.held(subscriber_);
}

void ChangeNotices::Subscriber::News::await_suspend(std::coroutine_handle<> task) {
  task_ = task;
  subscriber_.waiting_ = this;
  if (cancel_ != nullptr) cancel_->add(*this);
}

bool ChangeNotices::Subscriber::News::await_resume() {
  if (cancel_ != nullptr && cancel_->raised()) return false;
  subscriber_.news_ = false;
  return true;
}

void ChangeNotices::Subscriber::News::cancelled() {
  subscriber_.waiting_ = nullptr;
  EventLoop::current().schedule(task_);
}

}  // namespace platform
