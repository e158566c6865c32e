// The agent's one inotify instance. The log directory's watcher and every file follower watch
// through it, so that one read takes whatever the kernel says of the log directory and of the
// followed file, in the kernel's own order, and one wake of the loop serves them all. Each reader
// is a Subscriber with watches of its own; a record goes to every subscriber that holds its watch
// and asked for its kind, and the instance is read again only once every subscriber has taken what
// the last read gave it, so that nothing piles up in memory: a busy subscriber holds the rest back
// in the kernel's queue, where a run of identical records (a file written many times) is one
// record.
#pragma once

#include <sys/types.h>

#include <coroutine>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel_event.h"
#include "platform/event_loop.h"
#include "platform/status.h"
#include "platform/task.h"
#include "platform/unique_fd.h"

namespace platform {

// One record of the kernel for a subscriber, or an error of the instance.
struct Notice {
  int watch = -1;          // -1 for an error
  uint32_t mask = 0;       // the kernel's IN_* bits
  std::string_view name;   // the entry's name for a record about an entry of a watched directory
  std::string_view error;  // an error's text: an overflow, a failed or short read, "EOF"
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

  // Reads what the kernel holds now, for everyone, without waiting: for a subscriber that must know
  // what the kernel said of its watches up to this moment. Reads nothing while anyone still holds
  // what the last read gave it.
  void readNow();

  // For tests that force the order in which readers act on what one read gave them: while a role
  // is held, its subscribers are not woken for their records (nor is the instance read again);
  // released, they are.
  void hold(std::string_view role);
  void release(std::string_view role);

 private:
  struct Holder {
    Subscriber* subscriber;
    uint32_t mask;
  };
  Task<> readForEveryone();
  void readOnce();
  void dispatch(std::string_view bytes);
  void deliverError(std::string_view text);
  bool everyoneTookTheirs() const;
  void wakeTheWaiting();
  void tookTheirs();
  bool held(const Subscriber& subscriber) const;

  UniqueFd fd_;
  std::unique_ptr<Readable> readable_;  // goes before fd_ closes
  std::map<int, std::vector<Holder>> watches_;
  std::vector<Subscriber*> subscribers_;
  std::vector<char> buffer_;
  // Texts of the last read's errors, which its notices point to: a deque never moves them.
  std::deque<std::string> errors_;
  std::vector<std::string> heldRoles_;
  uint64_t readerLoop_ = 0;                // the loop the reading task runs on; 0: none runs
  std::coroutine_handle<> readerWaiting_;  // the reading task, while it waits for takers
};

// One reader of the instance: its watches and what was read for it.
class ChangeNotices::Subscriber {
 public:
  // When one read has records for several subscribers, those of the last turn are woken after the
  // others: a wake that is mostly for nothing should not delay real work. `role` names them for
  // hold() and release().
  Subscriber(ChangeNotices& notices, std::string_view role,
             Readable::Turn turn = Readable::Turn::kFirst);
  // Gives up its watches and whatever was read for it.
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Watches what `path` names for the changes in `mask`, and returns the watch, or -1 with errno
  // set. What another subscriber watches already shares that subscriber's watch: the kernel's
  // mask grows to cover both, and each is given only the records of its own mask (and IN_IGNORED,
  // IN_UNMOUNT). Watching it again changes this subscriber's mask.
  int watch(const std::string& path, uint32_t mask);
  // Changes this subscriber's mask for `watch` to `mask`, which asks for nothing more than it
  // watched for: no system call.
  void narrow(int watch, uint32_t mask);
  // Ends this subscriber's share of `watch`; the kernel's watch goes once nobody holds it.
  void unwatch(int watch);

  // Awaitable: the records read for this subscriber since it last took them, with every error of
  // the instance, in the kernel's order; waits until there is one, or until `cancel` (if given) is
  // raised (then none). They stay valid until this subscriber next calls next(), which hands them
  // back.
  class [[nodiscard]] Next final : public CancelEvent::Waiter {
   public:
    Next(Subscriber& subscriber, CancelEvent* cancel) : subscriber_(subscriber), cancel_(cancel) {}
    ~Next();
    bool await_ready();
    void await_suspend(std::coroutine_handle<> task);
    std::span<const Notice> await_resume() const;
    void cancelled() override;

   private:
    friend class ChangeNotices;
    Subscriber& subscriber_;
    CancelEvent* cancel_;
    std::coroutine_handle<> task_;
  };
  Next next(CancelEvent* cancel = nullptr);
  // Takes what was read for this subscriber and not yet taken, without waiting and without a
  // system call: maybe nothing. For a subscriber busy elsewhere for long, whose records would
  // otherwise hold every other subscriber's back. The records are valid as next()'s are.
  std::span<const Notice> takeWhatWasRead();
  // Reads what the kernel holds now (see ChangeNotices::readNow), then takes as takeWhatWasRead().
  std::span<const Notice> readNow();
  // Gives back what next() handed out, before the next call, for a subscriber done with it that
  // does not wait again soon: the instance is read again only once everyone has.
  void handBack();

 private:
  friend class ChangeNotices;

  ChangeNotices& notices_;
  std::string role_;
  Readable::Turn turn_;
  std::vector<Notice> records_;  // read for it, not yet taken
  bool taken_ = false;           // records_ were handed out and are being read
  Next* waiting_ = nullptr;
};

}  // namespace platform
