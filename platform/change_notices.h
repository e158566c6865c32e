// The change notices of the log intake: one inotify instance that the log directory's watcher and
// every file follower watch through, so that one read takes whatever the kernel says of the log
// directory and of the followed file, in the kernel's own order, and one wake of the loop serves
// them all.
//
// The protocol, for whoever writes or changes a subscriber:
//
// - Which instances. The agent has two. This one, for the watcher and the followers. And the
//   directory guard's own (directory_guard.h): the guard's watches are on the way to the log
//   directory, and its records must never mix with the log directory's traffic.
// - Who reads. A task of the instance's own reads the kernel whenever it has records, whatever any
//   subscriber is doing: busy handing a backlog over, waiting in a send, stopped, or gone. It is
//   started on the loop by the first subscriber that waits. A subscriber that must know what the
//   kernel said up to this moment reads at once, for everyone, with readNow(). Nothing else reads.
// - What a subscriber must do. Each record is offered, in the kernel's order, to every subscriber
//   that holds its watch and asked for its kind, and each error of the instance to every
//   subscriber, by a call of its fold() at once, on the reader's turn. fold() must not wait or call
//   into the instance; what it is given is valid only during the call. It folds the record into
//   what its owner needs, in memory whose bound does not grow with the records (a follower: its
//   file grew, changed, moved or went; the watcher: the matching entries that came, in order, up to
//   a bound past which it notes that some were lost), and says whether its owner is to be woken.
// - Holders and their bounds. Nobody holds the instance back: a subscriber costs only its folded
//   state, however long it does not take it. So a busy follower never keeps the watcher from a new
//   day's file, a stopped one never keeps anybody from anything, and the kernel's queue fills only
//   where the process itself cannot run (stopped, or starved of CPU). When it does overflow, every
//   subscriber is given the overflow as an error, and must look for itself at what the lost records
//   would have said.
// - Tests hold a role (hold()) to choose which subscriber acts first on what one read told them
//   all: a held subscriber's records are still folded, but it is not woken until released.
#pragma once

#include <sys/types.h>

#include <coroutine>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel_event.h"
#include "platform/event_loop.h"
#include "platform/inotify_records.h"
#include "platform/status.h"
#include "platform/task.h"
#include "platform/unique_fd.h"

namespace platform {

// One record of the kernel for a subscriber, or an error of the instance. Valid only during the
// fold() that is given it.
struct Notice {
  int watch = -1;          // -1 for an error
  uint32_t mask = 0;       // the kernel's IN_* bits
  std::string_view name;   // the entry's name for a record about an entry of a watched directory
  std::string_view error;  // an error's text: an overflow, a failed or short read, "EOF"
  bool lost = false;       // the error is an overflow: records were lost
};

class ChangeNotices {
 public:
  // The process's instance, made at the first call (close-on-exec, non-blocking) and never
  // closed. Fails with the system's text ("too many open files"); a later call tries again.
  static Result<ChangeNotices*> shared();
  // Replaces the process's instance with a new one: for the child of a test's fork, which must
  // not read what its parent's instance had queued. Fails as shared() does.
  static Status renewShared();

  // An instance over `fd`, which it owns: for tests that feed it records through a pipe. Like a
  // queue, it must outlive the loops its subscribers wait on.
  explicit ChangeNotices(UniqueFd fd);
  ~ChangeNotices();
  ChangeNotices(const ChangeNotices&) = delete;
  ChangeNotices& operator=(const ChangeNotices&) = delete;

  class Subscriber;

  // Reads everything the kernel holds now, folding it into every subscriber, without waiting, and
  // wakes those that asked to be.
  void readNow();

  // The last moment the kernel's queue was found empty, or the instance was made, by the coarse
  // wall clock (CLOCK_REALTIME_COARSE) that file systems stamp new files with: records lost by an
  // overflow were queued after it, so a file born before its tick was told of.
  timespec lastEmptied() const { return lastEmptied_; }

  // For tests that force the order in which subscribers act on what one read gave them: while a
  // role is held, its subscribers are not woken; released, they are.
  void hold(std::string_view role);
  void release(std::string_view role);

 private:
  struct Holder {
    Subscriber* subscriber;
    uint32_t mask;
  };
  enum class Read { kEmptied, kMore, kFailed };
  Task<> readForEveryone();
  Read readOnce();
  void dispatch(std::string_view bytes);
  void deliverError(std::string_view text, bool lost);
  void wakeTheWaiting();
  void startReading();
  bool held(const Subscriber& subscriber) const;

  UniqueFd fd_;
  std::unique_ptr<Readable> readable_;  // goes before fd_ closes
  std::map<int, std::vector<Holder>> watches_;
  std::vector<Subscriber*> subscribers_;
  std::vector<char> buffer_;
  std::vector<std::string> heldRoles_;
  timespec lastEmptied_{};
  uint64_t readerLoop_ = 0;  // the loop the reading task runs on; 0: none runs
  // After an error that lasts (a failed read, an end of file), the reading task waits for the next
  // subscriber to ask again, so that it does not spin on it: its handle, while it waits.
  std::coroutine_handle<> readerPaused_;
};

// One reader of the instance: its watches, and the fold of what they tell.
class ChangeNotices::Subscriber {
 public:
  // When one read wakes several subscribers, those of the last turn run after the others: a wake
  // that is mostly for nothing should not delay real work. `role` names them for hold().
  Subscriber(ChangeNotices& notices, std::string_view role,
             Readable::Turn turn = Readable::Turn::kFirst);
  // Gives up its watches.
  virtual ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Watches what `path` names for the changes in `mask`, and returns the watch, or -1 with errno
  // set. What another subscriber watches already shares that subscriber's watch: the kernel's mask
  // grows to cover both, and each is offered only the records of its own mask (and IN_IGNORED,
  // IN_UNMOUNT, which end the watch). Watching it again changes this subscriber's mask. Where the
  // user's watches are used up (ENOSPC), the holders of spare watches are asked to give theirs
  // back (watch_budget.h) and the watch is asked for once more.
  int watch(const std::string& path, uint32_t mask);
  // Ends this subscriber's share of `watch`; the kernel's watch goes once nobody holds it.
  void unwatch(int watch);

  // Awaitable: resumes once fold() has asked for a wake since this subscriber last woke (at once
  // if it has meanwhile), true; or once `cancel`, if given, is raised, false.
  class [[nodiscard]] News final : public CancelEvent::Waiter {
   public:
    News(Subscriber& subscriber, CancelEvent* cancel) : subscriber_(subscriber), cancel_(cancel) {}
    ~News();
    bool await_ready();
    void await_suspend(std::coroutine_handle<> task);
    bool await_resume();
    void cancelled() override;

   private:
    friend class ChangeNotices;
    Subscriber& subscriber_;
    CancelEvent* cancel_;
    std::coroutine_handle<> task_;
  };
  News news(CancelEvent* cancel = nullptr) { return News(*this, cancel); }

  // Reads what the kernel holds now, for everyone (ChangeNotices::readNow).
  void readNow() { notices_.readNow(); }
  ChangeNotices& notices() const { return notices_; }

 protected:
  // Called by the instance for each record of this subscriber's watches and kinds, and for each
  // error of the instance, in the kernel's order, as the protocol above says. True: wake the
  // subscriber.
  virtual bool fold(const Notice& notice) = 0;

 private:
  friend class ChangeNotices;

  ChangeNotices& notices_;
  std::string role_;
  Readable::Turn turn_;
  bool news_ = false;  // fold() asked for a wake, and the subscriber has not woken since
  News* waiting_ = nullptr;
};

}  // namespace platform
