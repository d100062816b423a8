// zkcipc over real sockets: server events and their order, the kept tail, client behaviour,
// access control, concurrent sends and connection ids.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime_dir_fixture.h"
#include "socket_io.h"
#include "zkcipc/zkcipc.h"

namespace {

using namespace std::chrono_literals;
// Upper bound for a single wait, not an expected duration: the waits return as soon as their
// condition holds, so a large value costs time only when a test is about to fail.
constexpr auto kDeadline = 30s;
// Tests with a literal path rely on this text: the fallback folder check ends its path in the same
// "zkcipc-test", so the two change together.
constexpr wchar_t kName[] = L"zkcipc-test";

// Returns a connected blocking descriptor that the caller must close, or -1. A Unix stream connect
// can succeed while the connection still waits in the listen backlog, so success here does not
// mean the server has accepted it; tests that need the server's side wait for "connected".
int ConnectRaw(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and the copy stops one byte short of the array, so the path stays
  // terminated whatever its length.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ASSERT_TRUE needs a function returning void, hence this wrapper. A failure returns from the
// wrapper alone; the calling test is marked failed but runs on.
void WriteAll(int fd, const void* data, size_t size) { ASSERT_TRUE(SendAll(fd, data, size)); }

// Records every event with its thread; the receive policy is the test's.
class RecordingSink : public INamedPipeEvent {
 public:
  // The handle is the one the instance had while it was connected or listening, even for events
  // raised after its handle turned invalid; Record restores it. That lets EventsOf gather a whole
  // lifecycle by handle.
  struct Event {
    std::string name;
    ZKC_HANDLE handle;
    std::thread::id thread;
    std::string data;
  };
  using ReceivePolicy = std::function<uint32_t(const char*, uint32_t)>;

  // Without a policy OnDataReceived returns 0, which keeps no bytes for the next read.
  explicit RecordingSink(ReceivePolicy policy = nullptr) : policy_(std::move(policy)) {}

  void set_server(INamedPipeServer* server) { server_ = server; }
  // Runs on the worker after each receive, with the instance still alive; set before traffic.
  void set_on_received(std::function<void(INamedPipe*)> hook) { on_received_ = std::move(hook); }

  void OnPipeCreated(INamedPipe* pipe) override { Record("created", pipe); }
  void OnPipeConnected(INamedPipe* pipe) override { Record("connected", pipe); }
  int OnPipeDisconnected(INamedPipe* pipe) override {
    // Removal comes before recording, so a test woken by "disconnected" no longer finds the
    // instance through the server. It also happens outside lock_, so the sink's mutex is not held
    // during a call into the server. Without set_server the pipe stays registered.
    if (server_) server_->RemovePipe(pipe->GetHandle());
    Record("disconnected", pipe);
    return 1;
  }
  // Send reports go into a byte total and a thread set, not into events_. Event sequences compared
  // in the tests therefore contain no sends, and a test waits for them through WaitSent or
  // sent_bytes.
  int OnDataSent(INamedPipe*, const char*, uint32_t count) override {
    std::lock_guard<std::mutex> lock(lock_);
    sent_bytes_ += count;
    sent_threads_.insert(std::this_thread::get_id());
    changed_.notify_all();
    return 1;
  }
  // The return value is the number of bytes at the end of the data to keep for the next read. The
  // hook runs after Record, so a waiter woken by "received" may run while the hook is still
  // working.
  uint32_t OnDataReceived(INamedPipe* pipe, const char* data, uint32_t count) override {
    std::string bytes(data, count);
    uint32_t keep = policy_ ? policy_(data, count) : 0;
    Record("received", pipe, std::move(bytes));  // after the policy, so waiters see its effect
    if (on_received_) on_received_(pipe);
    return keep;
  }
  int OnPipeRelease(INamedPipe* pipe) override {
    Record("release", pipe);
    return destroy_on_release_;
  }
  // With 0 released instances stay alive until the server stops, so a test may still hold them.
  void set_destroy_on_release(int destroy) { destroy_on_release_ = destroy; }

  // Returns a copy taken under the lock, so a test can walk it while the server thread goes on
  // appending.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(lock_);
    return events_;
  }
  // The condition is evaluated with lock_ held. It must look only at the vector it is given:
  // calling events() or another locking method of the sink from inside it would lock the same
  // non-recursive mutex twice.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& condition) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, kDeadline, [&] { return condition(events_); });
  }
  // The count runs from the sink's construction and is not reset by a wait or a server restart.
  // Loops therefore ask for round + 1: the third round waits for three events, not for one more.
  bool WaitCount(const std::string& name, size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, kDeadline, [&] { return counts_[name] >= count; });
  }
  // For long runs of events: gives up only when none of them has come for a whole deadline, so
  // that a slow machine makes the wait longer, never a failure.
  bool WaitCountWhileComing(const std::string& name, size_t count) {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      size_t seen = counts_[name];
      if (seen >= count) return true;
      // The predicate watches this one name, so other events wake the wait without prolonging it.
      // Each new event of the name leads back to the top with a fresh deadline: going from 41 to
      // 42 releases restarts the 30 seconds.
      if (!changed_.wait_for(lock, kDeadline, [&] { return counts_[name] != seen; })) return false;
    }
  }
  // Waits until OnDataSent has reported `bytes` in all; the threads it ran on.
  std::optional<std::set<std::thread::id>> WaitSent(size_t bytes) {
    std::unique_lock<std::mutex> lock(lock_);
    // The test is "at least", because reports may arrive in pieces of other sizes than the sends
    // and may pass the target in one step.
    if (!changed_.wait_for(lock, kDeadline, [&] { return sent_bytes_ >= bytes; })) return std::nullopt;
    return sent_threads_;
  }
  size_t sent_bytes() {
    std::lock_guard<std::mutex> lock(lock_);
    return sent_bytes_;
  }
  static size_t Count(const std::vector<Event>& events, const std::string& name) {
    size_t n = 0;
    for (const auto& e : events) n += e.name == name;
    return n;
  }

 private:
  // Stores the event and its count in one critical section and then notifies, so a waiter sees
  // events_ and counts_ agree. For a disconnected instance the handle comes from known_, which an
  // earlier event of the same instance must have filled.
  void Record(const std::string& name, INamedPipe* pipe, std::string data = {}) {
    std::lock_guard<std::mutex> lock(lock_);
    // The handle reads invalid once an instance is disconnected; its release still belongs to it.
    ZKC_HANDLE handle = pipe->GetHandle();
    if (handle == ZKC_INVALID_HANDLE) {
      handle = known_[pipe];
    } else {
      known_[pipe] = handle;
    }
    // The pointer is forgotten at release because a later instance may be allocated at the same
    // address and must not inherit this handle. The local copy taken above still goes into the
    // event below.
    if (name == "release") known_.erase(pipe);
    events_.push_back({name, handle, std::this_thread::get_id(), std::move(data)});
    ++counts_[name];
    changed_.notify_all();
  }

  ReceivePolicy policy_;
  std::function<void(INamedPipe*)> on_received_;
  int destroy_on_release_ = 1;
  INamedPipeServer* server_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  // Last valid handle by instance, from its first recorded event until its release.
  std::map<INamedPipe*, ZKC_HANDLE> known_;
  // Totals by event name, kept beside events_ so that WaitCount need not scan the vector at each
  // wake-up; with ten thousand connections such scans would dominate the run.
  std::map<std::string, size_t> counts_;
  size_t sent_bytes_ = 0;
  std::set<std::thread::id> sent_threads_;
};

// Ends a server through its own Release instead of delete. The tests declare the sink before the
// server, so destruction in reverse order releases the server while the sink it reports to still
// exists; keep that order in new tests.
struct ServerDeleter {
  void operator()(INamedPipeServer* server) const { server->Release(); }
};
using ServerPtr = std::unique_ptr<INamedPipeServer, ServerDeleter>;

// The sink learns of the server before StartW, since events may begin as soon as it runs. The
// check is an EXPECT because a fatal assertion cannot be used in a function that returns a value,
// so the server is returned even when the start failed.
ServerPtr StartServer(RecordingSink* sink, int count = 100) {
  ServerPtr server(CreateNamedPipeServer());
  sink->set_server(server.get());
  EXPECT_NE(server->StartW(kName, sink, count), nullptr);
  return server;
}

// The events of one connection, in order, with the thread they ran on.
std::vector<RecordingSink::Event> EventsOf(const std::vector<RecordingSink::Event>& all, ZKC_HANDLE handle) {
  std::vector<RecordingSink::Event> out;
  for (const auto& e : all) {
    if (e.handle == handle) out.push_back(e);
  }
  return out;
}

// The handle of the index-th instance that raised `name`.
ZKC_HANDLE NthHandle(const std::vector<RecordingSink::Event>& events, const std::string& name, size_t index) {
  // The index is decremented only on a name match, because && skips the right side otherwise. For
  // "connected" and index 1, the first match compares 1 with 0 and leaves 0, and the second match
  // returns its handle.
  for (const auto& e : events) {
    if (e.name == name && index-- == 0) return e.handle;
  }
  return ZKC_INVALID_HANDLE;
}

// Reads until the other side ends the stream; the byte count, or nothing when the end does not
// come before the deadline.
std::optional<size_t> DrainToEnd(int fd) {
  // One deadline covers the whole drain. A peer that keeps sending small pieces cannot extend it,
  // since the time left is computed anew before each poll.
  auto end = std::chrono::steady_clock::now() + kDeadline;
  size_t total = 0;
  std::vector<char> buffer(65536);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll both return to the top, where the remaining time decides
    // whether to go on.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // The read does not block even if the readiness reported by poll is gone by now; EAGAIN then
    // simply goes round again, so the deadline still holds.
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return total;  // a reset is an end as well
    }
  }
}

TEST(ZkcipcServer, ClientsOneAfterAnotherEachSeeTheFullLifecycleOnTheWorker) {
  RuntimeDir dir;
  RecordingSink sink;
  ServerPtr server = StartServer(&sink);
  std::set<ZKC_HANDLE> handles;
  for (int client = 0; client < 2; ++client) {
    int fd = ConnectRaw(dir.socket());
    ASSERT_GE(fd, 0);
    WriteAll(fd, "hello", 5);
    // Closing only after the data was seen fixes the order "received" before "disconnected".
    // Waiting for the release below keeps the two lifecycles from overlapping.
    ASSERT_TRUE(sink.WaitCount("received", client + 1));
    close(fd);
    ASSERT_TRUE(sink.WaitCount("release", client + 1));
  }
  auto events = sink.events();
  std::thread::id worker;
  for (const auto& e : events) {
    if (e.name == "connected") worker = e.thread;
  }
  for (const auto& e : events) {
    if (e.name == "connected") handles.insert(e.handle);
  }
  ASSERT_EQ(handles.size(), 2u);
  for (ZKC_HANDLE h : handles) {
    auto mine = EventsOf(events, h);
    std::vector<std::string> names;
    for (const auto& e : mine) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"created", "connected", "received", "disconnected", "release"}));
    // The loop starts at 1, so it makes no claim about the thread that raised "created", the first
    // event in the list.
    for (size_t i = 1; i < mine.size(); ++i) EXPECT_EQ(mine[i].thread, worker) << mine[i].name;
    EXPECT_EQ(mine[2].data, "hello");
  }
  EXPECT_NE(worker, std::this_thread::get_id());
}

// Served from the caller's loop the server has no thread of its own: every event is raised inside
// DispatchEvents on the caller's thread, and what other threads do (send, release) reaches the
// loop through its descriptor.
TEST(ZkcipcServer, OnTheCallersLoopEveryEventIsRaisedOnTheLoopsThread) {
  RuntimeDir dir;
  RecordingSink sink;
  ServerPtr server(CreateNamedPipeServer());
  sink.set_server(server.get());
  EXPECT_EQ(server->GetEventFd(), -1);
  ASSERT_EQ(server->UseCallerLoop(), 1);
  ASSERT_NE(server->StartW(kName, &sink, 1), nullptr);
  EXPECT_EQ(server->UseCallerLoop(), 0) << "too late once started";
  const int event_fd = server->GetEventFd();
  ASSERT_GE(event_fd, 0);
  auto count = [&](const char* name) { return RecordingSink::Count(sink.events(), name); };
  // Nothing is raised unless this thread calls DispatchEvents, so the sink's blocking waits would
  // just run into their deadline here. The poll is cut to 100 ms so that the condition and the
  // overall deadline are looked at again even when the descriptor stays quiet.
  auto run_until = [&](const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!done() && std::chrono::steady_clock::now() < end) {
      pollfd p{event_fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        EXPECT_EQ(server->DispatchEvents(), 1);
      }
    }
    return done();
  };

  int fd = ConnectRaw(dir.socket());
  ASSERT_GE(fd, 0);
  WriteAll(fd, "ping", 4);
  ASSERT_TRUE(run_until([&] { return count("received") == 1; }));
  ZKC_HANDLE handle = NthHandle(sink.events(), "connected", 0);
  ASSERT_NE(handle, ZKC_INVALID_HANDLE);

  // The sender is joined and the reply read without a dispatch in between. The send must therefore
  // put its bytes on the socket from its own thread; only its report, awaited afterwards, needs
  // the loop.
  std::thread([&] { EXPECT_EQ(server->SendToPipe(handle, "pong", 4), 1); }).join();
  char reply[4] = {};
  ASSERT_EQ(recv(fd, reply, sizeof(reply), MSG_WAITALL), 4);
  EXPECT_EQ(std::string(reply, 4), "pong");
  ASSERT_TRUE(run_until([&] { return sink.sent_bytes() == 4; })) << "the send's report reaches the loop";

  std::thread([&] { server->FindPipe(handle)->Release(); }).join();
  ASSERT_TRUE(run_until([&] { return count("release") == 1; })) << "a release from another thread ends it";
  // Zero bytes are expected before the end, because the four bytes of "pong" were already read and
  // nothing else was sent to this client.
  EXPECT_EQ(DrainToEnd(fd), std::optional<size_t>(0));
  close(fd);

  for (const auto& e : sink.events()) EXPECT_EQ(e.thread, std::this_thread::get_id()) << e.name;
  // The total has already reached 4, so this returns at once; it serves to fetch the set of
  // threads, which must hold this thread alone.
  EXPECT_EQ(sink.WaitSent(4), std::optional<std::set<std::thread::id>>({std::this_thread::get_id()}));
  server->Stop();
  EXPECT_EQ(server->GetEventFd(), -1);
  EXPECT_EQ(server->DispatchEvents(), 0);
}

// A sink that answers each send report with another send, a few times, and a connection's end
// with a farewell to another connection.
class AnsweringSink : public RecordingSink {
 public:
  // The base class records the report and lets go of its lock before the next send is made, so a
  // further report cannot meet a held mutex. The counter ends the chain: one "ping" leads to three
  // "more", four reports and 16 bytes.
  int OnDataSent(INamedPipe* pipe, const char* data, uint32_t count) override {
    RecordingSink::OnDataSent(pipe, data, count);
    if (answers_left_ > 0) {
      --answers_left_;
      EXPECT_EQ(pipe->SendData("more", 4), 1);
    }
    return 1;
  }
  // By the time the farewell is sent the base class has removed the ending instance from the
  // server. The farewell must go to another connection that is still open, since the send is
  // expected to succeed.
  int OnPipeDisconnected(INamedPipe* pipe) override {
    int result = RecordingSink::OnPipeDisconnected(pipe);
    if (farewell_to != ZKC_INVALID_HANDLE) {
      EXPECT_EQ(server->SendToPipe(farewell_to, "bye!", 4), 1);
    }
    return result;
  }

  // A pointer of its own, because the one in the base class is private. Both must be set before
  // the server starts.
  INamedPipeServer* server = nullptr;
  // Atomic because the test's thread changes it while the worker may be reading it. The invalid
  // handle means that no farewell is sent.
  std::atomic<ZKC_HANDLE> farewell_to{ZKC_INVALID_HANDLE};

 private:
  int answers_left_ = 3;
};

// What an event handler sends is reported without waiting for some other event to wake the
// server, on its worker and on the caller's loop alike.
TEST(ZkcipcServer, SendsMadeByEventHandlersAreReportedWithoutAnotherEvent) {
  for (bool caller_loop : {false, true}) {
    SCOPED_TRACE(caller_loop ? "caller's loop" : "worker");
    RuntimeDir dir;
    AnsweringSink sink;
    ServerPtr server(CreateNamedPipeServer());
    sink.set_server(server.get());
    sink.server = server.get();
    if (caller_loop) {
      ASSERT_EQ(server->UseCallerLoop(), 1);
    }
    ASSERT_NE(server->StartW(kName, &sink, 1), nullptr);
    // In worker mode this thread only yields until the condition holds; in loop mode it must also
    // dispatch, as no other thread would raise the events.
    auto run_until = [&](const std::function<bool()>& done) {
      auto end = std::chrono::steady_clock::now() + kDeadline;
      while (!done() && std::chrono::steady_clock::now() < end) {
        if (!caller_loop) {
          std::this_thread::yield();
          continue;
        }
        pollfd p{server->GetEventFd(), POLLIN, 0};
        if (poll(&p, 1, 100) > 0) server->DispatchEvents();
      }
      return done();
    };
    int fd = ConnectRaw(dir.socket());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(run_until([&] { return RecordingSink::Count(sink.events(), "connected") == 1; }));
    ZKC_HANDLE handle = NthHandle(sink.events(), "connected", 0);
    ASSERT_EQ(server->SendToPipe(handle, "ping", 4), 1);
    // 16 is the 4 bytes of "ping" plus three answers of 4 bytes. No client traffic follows the
    // first send, so a report that waited for some other event would leave the total short of 16.
    EXPECT_TRUE(run_until([&] { return sink.sent_bytes() == 16; })) << sink.sent_bytes() << " of 16 bytes reported";
    char got[16] = {};
    EXPECT_TRUE(ReadExactly(fd, got, sizeof(got)));
    EXPECT_EQ(std::string(got, sizeof(got)), "pingmoremoremore");
    // A send made by a disconnection's handler is reported as well.
    int other = ConnectRaw(dir.socket());
    ASSERT_GE(other, 0);
    ASSERT_TRUE(run_until([&] { return RecordingSink::Count(sink.events(), "connected") == 2; }));
    sink.farewell_to = NthHandle(sink.events(), "connected", 1);
    close(fd);
    // The answers are used up by now, so the farewell's own report triggers no further send and
    // the total goes from 16 to exactly 20.
    EXPECT_TRUE(run_until([&] { return sink.sent_bytes() == 20; })) << sink.sent_bytes() << " of 20 bytes reported";
    char bye[4] = {};
    EXPECT_TRUE(ReadExactly(other, bye, sizeof(bye)));
    EXPECT_EQ(std::string(bye, sizeof(bye)), "bye!");
    // Cleared before the close, because the disconnection of this second client would otherwise
    // send a farewell to the very connection that is ending.
    sink.farewell_to = ZKC_INVALID_HANDLE;
    close(other);
    server->Stop();
  }
}

TEST(ZkcipcServer, FiftyClientsAtOnceAreAllServed) {
  RuntimeDir dir;
  RecordingSink sink;
  ServerPtr server = StartServer(&sink);
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) {
    int fd = ConnectRaw(dir.socket());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (int i = 0; i < 50; ++i) {
    std::string text = "client" + std::to_string(i);
    WriteAll(fds[i], text.data(), text.size());
  }
  // The clients close only after this wait, so the fifty connections are open together. Distinct
  // texts and distinct handles then show that no two clients were served by one instance.
  ASSERT_TRUE(sink.WaitCount("received", 50));
  std::set<std::string> seen;
  std::set<ZKC_HANDLE> handles;
  for (const auto& e : sink.events()) {
    if (e.name == "received") {
      seen.insert(e.data);
      handles.insert(e.handle);
    }
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(handles.size(), 50u);
  for (int fd : fds) close(fd);
  ASSERT_TRUE(sink.WaitCount("release", 50));
}

// Keeps whatever does not yet form a whole "<length byte><payload>" record.
uint32_t KeepPartialRecords(const char* data, uint32_t count, std::vector<std::string>* records, std::mutex* lock) {
  // Returns the count of unconsumed bytes. With 05 'a' 'b' the record needs 6 bytes and 3 are
  // there, so 3 are kept. With 05 "abcde" 02 "xy", 9 bytes, the first record moves at to 6, the
  // second needs exactly the 3 left, and 0 are kept. A zero length byte yields an empty record and
  // still advances by one.
  uint32_t at = 0;
  while (at < count) {
    // Read as unsigned, since plain char may be signed and a length byte of 128 or more would turn
    // into a huge value.
    uint32_t length = static_cast<uint8_t>(data[at]);
    if (count - at < 1 + length) break;
    std::lock_guard<std::mutex> guard(*lock);
    records->emplace_back(data + at + 1, length);
    at += 1 + length;
  }
  return count - at;
}

TEST(ZkcipcServer, KeptTailJoinsTheNextRead) {
  RuntimeDir dir;
  std::vector<std::string> records;
  std::mutex lock;
  RecordingSink sink([&](const char* data, uint32_t count) { return KeepPartialRecords(data, count, &records, &lock); });
  ServerPtr server = StartServer(&sink);
  int fd = ConnectRaw(dir.socket());
  // The literal is split because 'a' and 'b' are hex digits and would otherwise be swallowed by
  // the \x escape.
  WriteAll(fd, "\x05" "ab", 3);
  // Without this wait both writes could arrive in a single read, and the joining of a kept tail
  // would not be exercised.
  ASSERT_TRUE(sink.WaitCount("received", 1));
  WriteAll(fd, "cde\x02" "xy", 6);
  ASSERT_TRUE(sink.WaitCount("received", 2));
  auto events = sink.events();
  std::vector<std::string> seen;
  for (const auto& e : events) {
    if (e.name == "received") seen.push_back(e.data);
  }
  // The second event starts with the three kept bytes again: a sink is handed the tail together
  // with the new data, not the new data alone.
  EXPECT_EQ(seen, (std::vector<std::string>{"\x05" "ab", "\x05" "abcde\x02" "xy"}));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(records, (std::vector<std::string>{"abcde", "xy"}));
  close(fd);
}

TEST(ZkcipcServer, SinkThatKeepsNothingStartsAfresh) {
  RuntimeDir dir;
  RecordingSink sink;  // keeps nothing
  ServerPtr server = StartServer(&sink);
  int fd = ConnectRaw(dir.socket());
  WriteAll(fd, "first", 5);
  ASSERT_TRUE(sink.WaitCount("received", 1));
  WriteAll(fd, "second", 6);
  ASSERT_TRUE(sink.WaitCount("received", 2));
  auto events = sink.events();
  // Had anything of the first read been kept, the data here would begin with "first".
  EXPECT_EQ(events.back().data, "second");
  close(fd);
}

TEST(ZkcipcServer, FullKeptTailDisconnectsOnlyThatInstance) {
  RuntimeDir dir;
  // Keeps everything from a client that sends 'x', nothing from the others.
  RecordingSink sink([](const char* data, uint32_t count) { return data[0] == 'x' ? count : 0u; });
  ServerPtr server = StartServer(&sink);
  int stuck = ConnectRaw(dir.socket());
  int healthy = ConnectRaw(dir.socket());
  std::string big(ZKC_RECV_BUFFER_SIZE, 'x');
  // Written from a thread of its own, since the send may block or be cut short while this thread
  // waits for the close. MSG_NOSIGNAL turns a write to a closed connection into an error, which
  // ends the loop instead of killing the process.
  std::thread writer([&] {
    size_t done = 0;
    while (done < big.size()) {
      ssize_t n = send(stuck, big.data() + done, big.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += n;
    }
  });
  char c;
  EXPECT_EQ(recv(stuck, &c, 1, 0), 0) << "the stuck connection must be closed";
  writer.join();
  ASSERT_TRUE(sink.WaitCount("release", 1));
  WriteAll(healthy, "still here", 10);
  ASSERT_TRUE(sink.WaitFor([](const auto& events) {
    for (const auto& e : events) {
      if (e.name == "received" && e.data == "still here") return true;
    }
    return false;
  }));
  EXPECT_EQ(RecordingSink::Count(sink.events(), "release"), 1u);
  close(stuck);
  close(healthy);
}

TEST(ZkcipcServer, StopThenStartServesAgain) {
  RuntimeDir dir;
  RecordingSink sink;
  ServerPtr server = StartServer(&sink);
  EXPECT_TRUE(server->IsRunning());
  EXPECT_EQ(server->Stop(), 1);
  EXPECT_FALSE(server->IsRunning());
  EXPECT_EQ(ConnectRaw(dir.socket()), -1);
  ASSERT_NE(server->StartW(kName, &sink, 100), nullptr);
  int fd = ConnectRaw(dir.socket());
  ASSERT_GE(fd, 0);
  WriteAll(fd, "again", 5);
  // The first run received nothing, so a count of one can only come from the client that connected
  // after the restart.
  ASSERT_TRUE(sink.WaitCount("received", 1));
  close(fd);
}

TEST(ZkcipcServer, FindRemoveAndForEachSeeOnlyWhatTheyShould) {
  RuntimeDir dir;
  RecordingSink sink;
  // StartServer is avoided because it calls set_server, and the sink would then remove pipes on
  // disconnection; here removals made by the test must be told apart.
  ServerPtr server(CreateNamedPipeServer());  // the sink does not remove pipes here
  CNamedPipe* listening = server->StartW(kName, &sink, 0);
  ASSERT_NE(listening, nullptr);
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) fds.push_back(ConnectRaw(dir.socket()));
  ASSERT_TRUE(sink.WaitCount("created", 4)) << "the first instance and one after each connect";

  struct Collect : INamedPipeServerRoutine {
    std::vector<ZKC_HANDLE> handles;
    void OnNamedPipe(INamedPipe* pipe) override { handles.push_back(pipe->GetHandle()); }
  } collect;
  server->For_Each_NamedPipe(&collect);
  ASSERT_EQ(collect.handles.size(), 3u) << "the listening instance is not connected";
  EXPECT_TRUE(std::is_sorted(collect.handles.begin(), collect.handles.end()));
  // Unlike the enumeration, this count includes the listening instance: three connected plus one
  // makes four.
  EXPECT_EQ(server->GetPipeCount(), 4);

  ZKC_HANDLE first = collect.handles[0];
  ASSERT_NE(server->FindPipe(first), nullptr);
  server->RemovePipe(first);
  EXPECT_EQ(server->FindPipe(first), nullptr);
  EXPECT_EQ(server->GetPipeCount(), 3);
  server->For_Each_NamedPipe(nullptr);
  for (int fd : fds) close(fd);
  // Three releases for three closed clients include the one removed above. RemovePipe takes an
  // instance out of lookup and count, but it still runs to its normal end.
  ASSERT_TRUE(sink.WaitCount("release", 3));
  EXPECT_EQ(server->FindPipe(collect.handles[1]), nullptr) << "a destroyed instance must not be found";
}

TEST(ZkcipcServer, CountArgumentChangesNothing) {
  // Three clients connect whatever the value, so even a count of 1 must not act as a limit on
  // instances.
  for (int count : {0, 1, 100, 100000}) {
    RuntimeDir dir;
    RecordingSink sink;
    ServerPtr server = StartServer(&sink, count);
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) fds.push_back(ConnectRaw(dir.socket()));
    EXPECT_TRUE(sink.WaitCount("connected", 3)) << count;
    for (int fd : fds) close(fd);
  }
}

TEST(ZkcipcServer, SocketIsPrivateToTheUser) {
  RuntimeDir dir;
  RecordingSink sink;
  ServerPtr server = StartServer(&sink);
  struct stat st;
  ASSERT_EQ(stat(dir.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // On Linux connecting to a Unix socket needs write permission on it, so 0600 keeps other
  // ordinary users out at the file system already.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ZkcipcServer, RefusesARuntimeFolderOthersCanEnter) {
  RuntimeDir dir;
  chmod(dir.path().c_str(), 0755);
  // With an unsafe XDG_RUNTIME_DIR the library falls back to its own private folder.
  RecordingSink sink;
  ServerPtr server = StartServer(&sink);
  EXPECT_FALSE(std::filesystem::exists(dir.socket()));
  // The folder carries the effective user id and the last part is the server's name: for uid 1000
  // the socket is /tmp/trell-1000/zkcipc-test.
  std::string fallback = "/tmp/trell-" + std::to_string(geteuid()) + "/zkcipc-test";
  EXPECT_TRUE(std::filesystem::exists(fallback));
}

TEST(ZkcipcServer, PeerOfAnotherUserIsRefusedBeforeAnyEvent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  RuntimeDir dir;
  RecordingSink sink;
  ServerPtr server = StartServer(&sink);
  // Open the way on purpose, so that only the peer check stands between the stranger and us.
  chmod(dir.path().c_str(), 0755);
  chmod(dir.socket().c_str(), 0777);
  // Events from the start of the server are counted now, so the comparison at the end covers just
  // what came after the stranger tried.
  size_t before = sink.events().size();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, dir.socket().c_str(), sizeof(addr.sun_path) - 1);
  // The address was built before the fork because the child may not allocate memory or take locks.
  // It drops the group before the user, as it could not change the group afterwards. Its exit code
  // names the step: 10 for the identity change, 11 for the connect, 12 when the server sent data,
  // 0 when the connection was ended.
  pid_t child = fork();
  if (child == 0) {
    // Only system calls from here: other threads of this process may hold locks.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(11);
    send(fd, "intruder", 8, MSG_NOSIGNAL);
    char c;
    _exit(recv(fd, &c, 1, 0) <= 0 ? 0 : 12);  // end of stream or reset: the server closed on us
  }
  int status = 0;
  // The stranger has finished before the friendly client connects, so any event it caused would
  // stand ahead of "friend" in the list.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A friendly client after the stranger proves the worker went on, and that the stranger left
  // no event behind.
  chmod(dir.path().c_str(), 0700);
  int fd = ConnectRaw(dir.socket());
  WriteAll(fd, "friend", 6);
  ASSERT_TRUE(sink.WaitCount("received", 1));
  auto events = sink.events();
  std::vector<std::string> after;
  for (size_t i = before; i < events.size(); ++i) after.push_back(events[i].name + ":" + events[i].data);
  // "created" follows "connected" because the server makes the next listening instance once a
  // client has taken the current one.
  EXPECT_EQ(after, (std::vector<std::string>{"connected:", "created:", "received:friend"}));
  close(fd);
}

// Frames of the concurrency test: thread, sequence, length, then a payload derived from them.
struct TestFrameHeader {
  uint32_t thread;
  uint32_t sequence;
  uint32_t length;
};

// Small frames by default; with `big`, batches of the sizes a host link gathers, on both sides of
// the size whose buffers are pooled.
std::vector<char> MakeTestFrame(uint32_t thread, uint32_t sequence, bool big = false) {
  // Payload sizes; the 12 subtracted is the size of the header, so that frame is exactly 131072
  // bytes in total.
  static constexpr uint32_t kBig[] = {20000, 65536, 100000, 131072 - 12, 140000};
  // Small lengths run from 1 to 300: thread 2 at sequence 50 gives 350 + 26 = 376, 76 after the
  // modulo, so 77. Big ones cycle through the table: thread 2 at sequence 4 picks index 6 % 5 = 1,
  // 65536 bytes.
  uint32_t length = big ? kBig[(sequence + thread) % 5] : 1 + (sequence * 7 + thread * 13) % 300;
  std::vector<char> frame(sizeof(TestFrameHeader) + length);
  TestFrameHeader header{thread, sequence, length};
  std::memcpy(frame.data(), &header, sizeof(header));
  // The bytes follow from thread, sequence and position alone, so the reader can rebuild the
  // expected frame from a received header and needs no shared state with the senders.
  for (uint32_t i = 0; i < length; ++i) frame[sizeof(header) + i] = static_cast<char>(thread * 31 + sequence + i);
  return frame;
}

TEST(ZkcipcConcurrency, FourThreadsSendingOnOneInstanceNeverInterleave) {
  // All frames together (about 3 MB) stay under the send bound: the reader below may lag the
  // senders by everything, and a host that far behind would rightly be cut off.
  struct Case {
    const char* name;
    bool big;
    uint32_t frames;
  } cases[] = {{"small frames", false, 5000}, {"batches", true, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeDir dir;
    RecordingSink sink;
    ServerPtr server = StartServer(&sink);
    int fd = ConnectRaw(dir.socket());
    ASSERT_TRUE(sink.WaitCount("connected", 1));
    ZKC_HANDLE handle = NthHandle(sink.events(), "connected", 0);
    const uint32_t kThreads = 4, kFrames = c.frames;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (uint32_t t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (uint32_t i = 0; i < kFrames; ++i) {
          auto frame = MakeTestFrame(t, i, c.big);
          if (!server->SendToPipe(handle, frame.data(), static_cast<uint32_t>(frame.size()))) ++failures;
        }
      });
    }
    std::vector<uint32_t> next(kThreads, 0);
    bool whole = true;
    for (uint32_t received = 0; received < kThreads * kFrames && whole; ++received) {
      TestFrameHeader header;
      ASSERT_TRUE(ReadExactly(fd, &header, sizeof(header)));
      ASSERT_LT(header.thread, kThreads);
      std::vector<char> payload(header.length);
      ASSERT_TRUE(ReadExactly(fd, payload.data(), payload.size()));
      auto expected = MakeTestFrame(header.thread, header.sequence, c.big);
      // Frames of different threads may arrive in any order, but those of one thread must arrive
      // as sent, so the next expected sequence is tracked per thread. After thread 1's frame 4,
      // its frame 6 ahead of 5 fails here.
      whole = header.sequence == next[header.thread] &&
              std::memcmp(expected.data() + sizeof(header), payload.data(), payload.size()) == 0;
      ++next[header.thread];
    }
    for (auto& s : senders) s.join();
    EXPECT_TRUE(whole) << "a frame arrived torn or out of its thread's order";
    EXPECT_EQ(failures.load(), 0);
    close(fd);
  }
}

TEST(ZkcipcConcurrency, SendsRacingADisconnectAreSafe) {
  RuntimeDir dir;
  RecordingSink sink;
  ServerPtr server = StartServer(&sink);
  for (int round = 0; round < 20; ++round) {
    int fd = ConnectRaw(dir.socket());
    ASSERT_TRUE(sink.WaitCount("connected", round + 1));
    // The scan keeps the last match. A round ends with its release, so the latest "connected"
    // belongs to this round's client.
    ZKC_HANDLE handle = 0;
    for (const auto& e : sink.events()) {
      if (e.name == "connected") handle = e.handle;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
      // The senders hold a handle, not an instance pointer, which could dangle once the worker
      // releases the instance. Their results are ignored, as a send may rightly succeed or fail
      // depending on when the close is noticed.
      senders.emplace_back([&] {
        const char frame[64] = {};
        while (!stop) server->SendToPipe(handle, frame, sizeof(frame));
      });
    }
    std::this_thread::yield();
    close(fd);
    // The senders are stopped only after the release, so they are still sending while the instance
    // is taken down.
    ASSERT_TRUE(sink.WaitCount("release", round + 1));
    stop = true;
    for (auto& s : senders) s.join();
    EXPECT_EQ(server->SendToPipe(handle, "x", 1), 0) << "a gone connection must refuse sends";
  }
}

TEST(ZkcipcIds, TenThousandConnectionsNeverRepeatAnId) {
  RuntimeDir dir;
  RecordingSink sink;
  ServerPtr server = StartServer(&sink);
  constexpr int kConnections = 10000;
  // Clients leave without sending and perhaps before the server has accepted them. Each must
  // nevertheless get a full lifecycle, or the wait for 10000 releases below would not be met.
  for (int i = 0; i < kConnections; ++i) {
    int fd = ConnectRaw(dir.socket());
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_TRUE(sink.WaitCountWhileComing("release", kConnections));
  std::set<ZKC_HANDLE> ids;
  for (const auto& e : sink.events()) {
    if (e.name != "connected") continue;
    EXPECT_NE(e.handle, 0u);
    EXPECT_NE(e.handle, ZKC_INVALID_HANDLE);
    EXPECT_TRUE(ids.insert(e.handle).second) << "id " << e.handle << " repeated";
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kConnections));
}

// Every send is reported with OnDataSent on the worker, whether the socket took it at once or it
// waited in the queue for a host that reads late; the queue's size is visible meanwhile.
TEST(ZkcipcServer, EverySendIsReportedOnTheWorkerAndTheQueueIsVisible) {
  struct Case {
    const char* name;
    size_t frames;
    bool read_late;
  } cases[] = {{"taken at once", 50, false}, {"queued for a late reader", 3000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeDir dir;
    RecordingSink sink;
    ServerPtr server = StartServer(&sink);
    int fd = ConnectRaw(dir.socket());
    ASSERT_TRUE(sink.WaitCount("connected", 1));
    // Event 0 is the creation of the first listening instance and event 1 the connection, so this
    // is the thread the worker runs on.
    std::thread::id worker = sink.events()[1].thread;
    ZKC_HANDLE handle = NthHandle(sink.events(), "connected", 0);
    const std::string frame(1024, 's');
    size_t expected = c.frames * frame.size();
    // Written by the reader thread and looked at only after its join, so it needs no lock. It
    // stays empty if the stream ended early.
    std::optional<size_t> delivered;
    std::thread reader;
    if (!c.read_late) {
      reader = std::thread([&] {
        std::vector<char> all(expected);
        if (ReadExactly(fd, all.data(), all.size())) delivered = expected;
      });
    }
    for (size_t i = 0; i < c.frames; ++i) {
      ASSERT_TRUE(server->SendToPipe(handle, frame.data(), static_cast<uint32_t>(frame.size())));
    }
    if (c.read_late) {
      // No reader runs yet: 3000 frames of 1024 bytes are 3072000 bytes, and what the socket does
      // not take has to show up as queued. The reports must lag too, since queued bytes have not
      // been sent.
      EXPECT_GT(server->GetQueuedBytes(handle), 0u) << "3 MB cannot all sit in the socket";
      EXPECT_LT(sink.sent_bytes(), expected);
      reader = std::thread([&] {
        std::vector<char> all(expected);
        if (ReadExactly(fd, all.data(), all.size())) delivered = expected;
      });
    }
    reader.join();
    EXPECT_EQ(delivered, expected);
    // The client can have read everything before the last report is raised, so the total has to be
    // waited for even after the reader has finished.
    std::optional<std::set<std::thread::id>> threads = sink.WaitSent(expected);
    ASSERT_TRUE(threads) << "reported " << sink.sent_bytes() << " of " << expected << " bytes";
    EXPECT_EQ(*threads, std::set<std::thread::id>{worker});
    EXPECT_EQ(server->GetQueuedBytes(handle), 0u);
    EXPECT_EQ(server->GetQueuedBytes(ZKC_INVALID_HANDLE), 0u);
    close(fd);
  }
}

// A host that stops reading must not make the server hold its data without limit: past the bound
// that instance is cut off through the normal disconnection, and no other instance notices.
TEST(ZkcipcServer, HostThatStopsReadingIsCutOffAtTheSendBound) {
  // What the kernel may hold in the socket on top of the library's queue.
  constexpr size_t kSocketSlack = 2u << 20;
  // Without a bound every send is taken; the flood then ends here by itself.
  constexpr size_t kFloodEnd = 4 * size_t{ZKC_SEND_QUEUE_LIMIT};
  struct Case {
    const char* sender;
    bool on_worker;
  } cases[] = {{"another thread", false}, {"the worker, inside OnDataReceived", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    RuntimeDir dir;
    RecordingSink sink;
    const std::string frame(1024, 'n');
    // Set once the second client is connected, while the hook on the worker compares against it;
    // until then it matches no live instance, so the healthy client cannot start a flood.
    std::atomic<ZKC_HANDLE> stuck_handle{ZKC_INVALID_HANDLE};
    std::atomic<size_t> accepted{0};
    std::atomic<bool> refused{false};
    // Stops at the first refused send and counts only bytes that were taken. In the worker case it
    // runs inside OnDataReceived and so occupies the worker for as long as sends are accepted.
    auto flood = [&](const std::function<int()>& send_one) {
      while (accepted < kFloodEnd) {
        if (!send_one()) {
          refused = true;
          return;
        }
        accepted += frame.size();
      }
    };
    sink.set_on_received([&](INamedPipe* pipe) {
      if (pipe->GetHandle() == stuck_handle) {
        flood([&] { return pipe->SendData(frame.data(), static_cast<uint32_t>(frame.size())); });
      }
    });
    ServerPtr server = StartServer(&sink);
    // The healthy client's connection is awaited before the second one is made, which fixes index
    // 0 as healthy and index 1 as stuck in the lookups below.
    int healthy = ConnectRaw(dir.socket());
    ASSERT_TRUE(sink.WaitCount("connected", 1));
    int stuck = ConnectRaw(dir.socket());
    ASSERT_TRUE(sink.WaitCount("connected", 2));
    ZKC_HANDLE healthy_handle = NthHandle(sink.events(), "connected", 0);
    stuck_handle = NthHandle(sink.events(), "connected", 1);

    if (c.on_worker) {
      // Any data would do: its arrival makes the worker call the hook, which floods from inside
      // the event.
      WriteAll(stuck, "go", 2);
    } else {
      flood([&] { return server->SendToPipe(stuck_handle, frame.data(), static_cast<uint32_t>(frame.size())); });
    }
    ASSERT_TRUE(sink.WaitCount("release", 1)) << "accepted " << accepted << " bytes and never cut off";
    EXPECT_TRUE(refused);
    // Accepted bytes sit either in the library's queue or in the kernel's socket buffers, so the
    // limit checked is the sum of both.
    EXPECT_LE(accepted.load(), ZKC_SEND_QUEUE_LIMIT + kSocketSlack);

    auto events = sink.events();
    std::thread::id worker = events[1].thread;  // the first "connected"
    auto mine = EventsOf(events, stuck_handle);
    EXPECT_EQ(RecordingSink::Count(mine, "disconnected"), 1u);
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine[mine.size() - 2].name, "disconnected");
    EXPECT_EQ(mine.back().name, "release");
    for (const auto& e : mine) {
      if (e.name != "created") {
        EXPECT_EQ(e.thread, worker) << e.name;
      }
    }
    std::optional<size_t> delivered = DrainToEnd(stuck);
    ASSERT_TRUE(delivered) << "the stalled host's stream must end";
    // Data the kernel already held can still be read after the cut, while queued bytes may be
    // lost, so fewer than the accepted bytes may arrive but never more.
    EXPECT_LE(*delivered, accepted.load());

    // The other host still talks both ways.
    ASSERT_TRUE(server->SendToPipe(healthy_handle, "pong", 4));
    char reply[4];
    ASSERT_TRUE(ReadExactly(healthy, reply, sizeof(reply)));
    EXPECT_EQ(std::string(reply, 4), "pong");
    WriteAll(healthy, "ping", 4);
    ASSERT_TRUE(sink.WaitFor([&](const auto& all) {
      for (const auto& e : all) {
        if (e.name == "received" && e.handle == healthy_handle && e.data == "ping") return true;
      }
      return false;
    }));
    EXPECT_EQ(RecordingSink::Count(sink.events(), "disconnected"), 1u);
    close(stuck);
    close(healthy);
  }
}

// Every event of a server instance belongs to the worker, also when a user releases the instance
// from another thread: the worker raises the disconnection and then releases it.
TEST(ZkcipcServer, ReleaseFromAnotherThreadEndsTheInstanceOnTheWorker) {
  struct Case {
    const char* instance;
    bool connected;
  } cases[] = {{"connected", true}, {"listening", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    RuntimeDir dir;
    RecordingSink sink;
    ServerPtr server = StartServer(&sink);
    int fd = -1;
    // For the listening case this stays the handle used: the instance made at the start, which no
    // client has reached yet.
    ZKC_HANDLE handle = NthHandle(sink.events(), "created", 0);
    if (c.connected) {
      fd = ConnectRaw(dir.socket());
      ASSERT_TRUE(sink.WaitCount("connected", 1));
      handle = NthHandle(sink.events(), "connected", 0);
    }
    INamedPipe* pipe = server->FindPipe(handle);
    ASSERT_NE(pipe, nullptr);
    pipe->Release();  // the last use of `pipe`: the worker may destroy it from here on
    ASSERT_TRUE(sink.WaitCount("release", 1));
    if (c.connected) {
      // This asks whether the stream ended in time, not how much was read: an optional holding 0
      // bytes still counts as true.
      EXPECT_TRUE(DrainToEnd(fd)) << "the host's stream must end";
      close(fd);
    }

    // The server goes on accepting, and shows which thread is its worker.
    int next = ConnectRaw(dir.socket());
    ASSERT_GE(next, 0);
    WriteAll(next, "after", 5);
    ASSERT_TRUE(sink.WaitFor([](const auto& all) {
      for (const auto& e : all) {
        if (e.name == "received" && e.data == "after") return true;
      }
      return false;
    }));
    auto events = sink.events();
    std::thread::id worker;
    for (const auto& e : events) {
      if (e.name == "received") worker = e.thread;
    }
    auto mine = EventsOf(events, handle);
    // Exactly one disconnection is expected in the listening case as well, although no client was
    // ever attached to that instance.
    EXPECT_EQ(RecordingSink::Count(mine, "disconnected"), 1u);
    EXPECT_EQ(RecordingSink::Count(mine, "release"), 1u);
    for (const auto& e : mine) {
      if (e.name == "disconnected" || e.name == "release") {
        EXPECT_EQ(e.thread, worker) << e.name;
      }
    }
    close(next);
  }
}

TEST(ZkcipcConcurrency, ReleaseRacingTheHostLeavingEndsTheInstanceOnce) {
  RuntimeDir dir;
  RecordingSink sink;
  sink.set_destroy_on_release(0);  // instances outlive their release, so the race stays legal
  ServerPtr server = StartServer(&sink);
  constexpr size_t kRounds = 30;
  for (size_t round = 0; round < kRounds; ++round) {
    int fd = ConnectRaw(dir.socket());
    ASSERT_TRUE(sink.WaitCount("connected", round + 1));
    // Looked up while the client is still connected. Afterwards the sink's disconnection handler
    // removes the pipe from the server, and the lookup would return null.
    INamedPipe* pipe = server->FindPipe(NthHandle(sink.events(), "connected", round));
    ASSERT_NE(pipe, nullptr);
    // The close and the Release below run side by side, so either may reach the worker first.
    // Whichever wins, the other must not cause a second disconnection or release, which the exact
    // totals after the loop would reveal.
    std::thread host([fd] { close(fd); });
    pipe->Release();
    host.join();
    ASSERT_TRUE(sink.WaitCount("release", round + 1));
  }
  auto events = sink.events();
  std::thread::id worker = events[1].thread;
  EXPECT_EQ(RecordingSink::Count(events, "disconnected"), kRounds);
  EXPECT_EQ(RecordingSink::Count(events, "release"), kRounds);
  for (const auto& e : events) {
    if (e.name == "disconnected" || e.name == "release") {
      EXPECT_EQ(e.thread, worker) << e.name;
    }
  }
}

}  // namespace
