// The shared inotify instance: its watch table, the task that reads it for every subscriber, and
// the hand-out of what was read.
#include "platform/change_notices.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/inotify.h"
#include "platform/retry.h"
#include "platform/system_error_text.h"

namespace platform {
namespace {

// Room for many records per read; the kernel never splits one, and the largest is a header and a
// name of NAME_MAX bytes with its NUL.
constexpr size_t kBufferSize = 16 * 1024;
static_assert(kBufferSize >= sizeof(inotify_event) + NAME_MAX + 1);

// Records every holder of a watch is given, whatever it asked for: the watch's end.
constexpr uint32_t kAlwaysGiven = IN_IGNORED | IN_UNMOUNT;

std::unique_ptr<ChangeNotices>& sharedInstance() {
  static std::unique_ptr<ChangeNotices> instance;
  return instance;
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
    : fd_(std::move(fd)), readable_(std::make_unique<Readable>(fd_.get())), buffer_(kBufferSize) {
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

bool ChangeNotices::everyoneTookTheirs() const {
  return std::all_of(subscribers_.begin(), subscribers_.end(),
                     [](const Subscriber* s) { return s->records_.empty(); });
}

void ChangeNotices::tookTheirs() {
  if (readerWaiting_ && everyoneTookTheirs()) {
    EventLoop::current().schedule(std::exchange(readerWaiting_, {}));
  }
}

void ChangeNotices::wakeTheWaiting() {
  for (const Readable::Turn turn : {Readable::Turn::kFirst, Readable::Turn::kLast}) {
    for (Subscriber* s : subscribers_) {
      if (s->turn_ != turn || s->waiting_ == nullptr || s->records_.empty() || held(*s)) continue;
      Subscriber::Next* next = std::exchange(s->waiting_, nullptr);
      if (next->cancel_ != nullptr) next->cancel_->remove(*next);
      EventLoop::current().schedule(next->task_);
    }
  }
}

void ChangeNotices::deliverError(std::string_view text) {
  errors_.emplace_back(text);
  for (Subscriber* s : subscribers_) s->records_.push_back(Notice{-1, 0, {}, errors_.back()});
}

void ChangeNotices::dispatch(std::string_view bytes) {
  if (bytes.empty()) {
    deliverError(kEofText);
    return;
  }
  RecordReader reader(bytes);
  for (RawRecord record; reader.next(record);) {
    if (record.mask & IN_Q_OVERFLOW) {
      deliverError(kOverflowText);
      continue;
    }
    const auto watch = watches_.find(record.watch);
    if (watch == watches_.end()) continue;  // a watch given up since the kernel queued this
    for (const Holder& holder : watch->second) {
      if ((record.mask & (holder.mask | kAlwaysGiven)) == 0) continue;
      holder.subscriber->records_.push_back(Notice{record.watch, record.mask, record.name, {}});
    }
    // The kernel has ended the watch; a later one may get its number.
    if (record.mask & IN_IGNORED) watches_.erase(watch);
  }
  if (reader.cutShort()) deliverError(kShortReadText);
}

Task<> ChangeNotices::readForEveryone() {
  // The loop that runs this task may end before the instance does (a test's loop): the next
  // subscriber to wait starts it again on its own loop.
  struct Ending {
    ChangeNotices& notices;
    ~Ending() {
      notices.readerLoop_ = 0;
      notices.readerWaiting_ = {};
    }
  } ending{*this};
  for (;;) {
    if (!everyoneTookTheirs()) {
      struct Takers {
        ChangeNotices& notices;
        bool await_ready() const { return notices.everyoneTookTheirs(); }
        void await_suspend(std::coroutine_handle<> task) { notices.readerWaiting_ = task; }
        void await_resume() const {}
      };
      Takers takers{*this};
      co_await takers;
    }
    const Readable::Woken woken = co_await readable_->wait();
    // A subscriber may have read meanwhile (readNow), for others who have not taken theirs yet.
    if (!everyoneTookTheirs()) continue;
    // Nobody points into them any more.
    errors_.clear();
    if (woken == Readable::Woken::kFailed) {
      deliverError(errnoText(errno));
      wakeTheWaiting();
      continue;
    }
    readOnce();
  }
}

void ChangeNotices::readOnce() {
  const ssize_t n = retryOnEintr([&] { return ::read(fd_.get(), buffer_.data(), buffer_.size()); });
  if (readEmptiedQueue(n, buffer_.size())) readable_->drained();
  if (n < 0 && errno == EAGAIN) return;
  if (n < 0) {
    deliverError(errnoText(errno));
  } else {
    dispatch(std::string_view(buffer_.data(), static_cast<size_t>(n)));
  }
  wakeTheWaiting();
}

void ChangeNotices::readNow() {
  if (!everyoneTookTheirs()) return;
  errors_.clear();
  readOnce();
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
  records_.clear();
  notices_.tookTheirs();
}

int ChangeNotices::Subscriber::watch(const std::string& path, uint32_t mask) {
  // Added to what the kernel watches for already, since the watch may be another subscriber's too.
  const int watch = ::inotify_add_watch(notices_.fd_.get(), path.c_str(), mask | IN_MASK_ADD);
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

void ChangeNotices::Subscriber::narrow(int watch, uint32_t mask) {
  const auto found = notices_.watches_.find(watch);
  if (found == notices_.watches_.end()) return;
  for (Holder& holder : found->second) {
    if (holder.subscriber == this) holder.mask = mask;
  }
}

void ChangeNotices::Subscriber::unwatch(int watch) {
  const auto found = notices_.watches_.find(watch);
  if (found == notices_.watches_.end()) return;
  std::erase_if(found->second, [this](const Holder& h) { return h.subscriber == this; });
  if (!found->second.empty()) return;
  ::inotify_rm_watch(notices_.fd_.get(), watch);
  notices_.watches_.erase(found);
}

ChangeNotices::Subscriber::Next ChangeNotices::Subscriber::next(CancelEvent* cancel) {
  handBack();
  return Next(*this, cancel);
}

std::span<const Notice> ChangeNotices::Subscriber::takeWhatWasRead() {
  handBack();
  if (records_.empty() || notices_.held(*this)) return {};
  taken_ = true;
  return records_;
}

std::span<const Notice> ChangeNotices::Subscriber::readNow() {
  handBack();
  notices_.readNow();
  return takeWhatWasRead();
}

void ChangeNotices::Subscriber::handBack() {
  if (!taken_) return;
  // Once everyone's has gone back, the instance is read again.
  taken_ = false;
  records_.clear();
  notices_.tookTheirs();
}

ChangeNotices::Subscriber::Next::~Next() {
  if (subscriber_.waiting_ == this) subscriber_.waiting_ = nullptr;
  if (cancel_ != nullptr) cancel_->remove(*this);
}

bool ChangeNotices::Subscriber::Next::await_ready() {
  if (cancel_ != nullptr && cancel_->raised()) return true;
  if (!subscriber_.records_.empty() && !subscriber_.notices_.held(subscriber_)) return true;
  ChangeNotices& notices = subscriber_.notices_;
  EventLoop& loop = EventLoop::current();
  if (notices.readerLoop_ != loop.id()) {
    notices.readerLoop_ = loop.id();
    loop.spawn(notices.readForEveryone());
  }
  return false;
}

void ChangeNotices::Subscriber::Next::await_suspend(std::coroutine_handle<> task) {
  task_ = task;
  subscriber_.waiting_ = this;
  if (cancel_ != nullptr) cancel_->add(*this);
}

std::span<const Notice> ChangeNotices::Subscriber::Next::await_resume() const {
  if (cancel_ != nullptr && cancel_->raised()) return {};
  subscriber_.taken_ = true;
  return subscriber_.records_;
}

void ChangeNotices::Subscriber::Next::cancelled() {
  subscriber_.waiting_ = nullptr;
  EventLoop::current().schedule(task_);
}

}  // namespace platform
