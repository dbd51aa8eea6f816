// Host look-ups: the blocking gethostbyname, and the asynchronous WSAAsyncGetHostByName and
// WSAAsyncGetAddrInfo with their cancellation, all on the resolver (getaddrinfo or the test hook).
//
// An asynchronous look-up resolves on one worker thread into memory the worker owns. Its
// completion goes into the window's queue as a marked entry; the result is copied into the
// caller's buffer by the owning thread's pump just before the window procedure sees the message,
// under the lock that cancellation takes. So a look-up that has been cancelled never writes into
// the buffer, and a cancel is "too late" (WSAEALREADY) only once the buffer has been written.
//
// The worker runs only while there is work: it starts with the first request after a quiet spell
// and ends as soon as the list is empty. At exit it takes no more work and the process waits for
// the look-up it is in, so nothing of it is left for a leak checker.
#include "platform/PlatformInternal.h"
#include "platform/ws2tcpip.h"

#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace win::detail {
namespace {

// Task handles count up from here, never reused; anything below was never handed out, so a
// cancel of it is refused as invalid rather than as too late.
constexpr std::uint64_t kFirstTaskHandle = 0x1000;

enum class ReplyKind { HostEntry, AddressList };

struct LookupTask {
    std::uint64_t id = 0;
    std::shared_ptr<WindowRecord> window;
    UINT msg = 0;
    std::string name;
    ReplyKind kind = ReplyKind::HostEntry;
    int family = AF_INET;    // what to resolve: AF_INET for a host entry
    std::uint16_t port = 0;  // written into every address of an address list
    char* buf = nullptr;
    int buflen = 0;
    bool queued = false;  // the completion waits in the window's queue
    Resolved result;
};

struct LookupState {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, LookupTask> tasks;  // pending or queued, not yet written
    std::deque<std::uint64_t> work;
    std::uint64_t nextId = kFirstTaskHandle;
    bool workerRunning = false;  // in its loop; once false it touches nothing of ours again
    bool stopping = false;       // the process is exiting
    std::thread worker;
};

LookupState& State()
{
    static LookupState* state = new LookupState;  // never destroyed: used until the very end
    return *state;
}

void WorkerLoop()
{
    LookupState& st = State();
    for (;;) {
        std::uint64_t id;
        std::string name;
        int family;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            if (st.work.empty() || st.stopping) {
                st.workerRunning = false;
                return;
            }
            id = st.work.front();
            st.work.pop_front();
            auto it = st.tasks.find(id);
            if (it == st.tasks.end())
                continue;  // cancelled before it started
            name = it->second.name;
            family = it->second.family;
        }
        Resolved result = Resolve(name, family);  // blocking, without the lock
        std::lock_guard<std::mutex> lock(st.mutex);
        auto it = st.tasks.find(id);
        if (it == st.tasks.end())
            continue;  // cancelled meanwhile: post nothing
        LookupTask& task = it->second;
        task.result = std::move(result);
        task.queued = true;
        if (!PostToWindow(*task.window, task.msg, static_cast<WPARAM>(id), 0, id, false)) {
            st.tasks.erase(it);  // the window is gone
        }
    }
}

// Called with the state's lock held. False when no thread can be had.
bool EnsureWorker(LookupState& st)
{
    if (st.workerRunning)
        return true;
    if (st.worker.joinable())
        st.worker.join();  // it has left its loop: this returns at once
    try {
        st.worker = std::thread(WorkerLoop);
    } catch (const std::system_error&) {
        return false;
    }
    st.workerRunning = true;
    return true;
}

// Ends the worker with the process: no more work is taken and the look-up under way is waited
// for.
struct WorkerReaper {
    ~WorkerReaper()
    {
        LookupState& st = State();
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            st.stopping = true;
            st.work.clear();
            worker = std::move(st.worker);
        }
        if (worker.joinable())
            worker.join();
    }
};
WorkerReaper g_reaper;

std::vector<std::uint32_t> Ipv4Addresses(const Resolved& r)
{
    std::vector<std::uint32_t> v4;
    for (const ResolvedAddress& a : r.addrs) {
        std::uint32_t addr;
        std::memcpy(&addr, a.bytes, 4);
        v4.push_back(addr);
    }
    return v4;
}

std::size_t BuildReply(LookupTask& task)
{
    const auto buflen = static_cast<std::size_t>(task.buflen);
    const Resolved& r = task.result;
    if (task.kind == ReplyKind::AddressList)
        return BuildAddrInfo(task.buf, buflen, r, task.port);
    const std::vector<std::uint32_t> v4 = Ipv4Addresses(r);
    return BuildHostent(task.buf, buflen, r.name.c_str(), v4.data(), v4.size());
}

// The reply word: bytes used on success (the low word is undocumented then), the bytes needed
// with WSAENOBUFS, 0 with any other error.
LPARAM WriteResult(LookupTask& task)
{
    if (task.result.error != 0)
        return WSAMAKEASYNCREPLY(0, static_cast<unsigned>(task.result.error));
    const std::size_t needed = BuildReply(task);
    if (needed > static_cast<std::size_t>(task.buflen)) {
        return WSAMAKEASYNCREPLY(static_cast<unsigned>(needed), WSAENOBUFS);
    }
    return WSAMAKEASYNCREPLY(static_cast<unsigned>(needed), 0);
}

// Queues a look-up for the worker; null with the last error set when it cannot start.
HANDLE StartLookup(LookupTask task)
{
    auto& st = State();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.stopping) {
        WSASetLastError(WSAEWOULDBLOCK);  // "cannot be scheduled at this time"
        return nullptr;
    }
    const std::uint64_t id = st.nextId++;
    task.id = id;
    st.tasks.emplace(id, std::move(task));
    st.work.push_back(id);
    if (!EnsureWorker(st)) {
        st.tasks.erase(id);
        st.work.pop_back();
        WSASetLastError(WSAEWOULDBLOCK);
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(id));
}

// The window and the caller's buffer, which must be able to hold the structure written at its
// start; false with the last error set otherwise.
bool CheckRequest(HWND hWnd, const char* name, const char* buf, int buflen, std::size_t align,
                  std::shared_ptr<WindowRecord>& window)
{
    window = FindWindow(hWnd);
    if (!window) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    if (name == nullptr || buf == nullptr || buflen <= 0 ||
        reinterpret_cast<std::uintptr_t>(buf) % align != 0) {
        WSASetLastError(WSAEFAULT);
        return false;
    }
    return true;
}

}  // namespace

bool CompleteLookupDelivery(std::uint64_t id, LPARAM& lParam)
{
    LookupState& st = State();
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.tasks.find(id);
    if (it == st.tasks.end())
        return false;  // cancelled while queued: deliver nothing
    lParam = WriteResult(it->second);
    st.tasks.erase(it);
    return true;
}

void DropLookup(std::uint64_t id)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().tasks.erase(id);
}

}  // namespace win::detail

namespace win {

using detail::State;

hostent* gethostbyname(const char* name)
{
    if (name == nullptr) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    const detail::Resolved r = detail::Resolve(name, AF_INET);
    if (r.error != 0) {
        WSASetLastError(r.error);
        return nullptr;
    }
    const std::vector<std::uint32_t> v4 = detail::Ipv4Addresses(r);
    thread_local std::vector<std::max_align_t> storage;
    const std::size_t needed =
        detail::BuildHostent(nullptr, 0, r.name.c_str(), v4.data(), v4.size());
    storage.assign(needed / sizeof(std::max_align_t) + 1, std::max_align_t{});
    char* buf = reinterpret_cast<char*>(storage.data());
    detail::BuildHostent(buf, storage.size() * sizeof(std::max_align_t), r.name.c_str(), v4.data(),
                         v4.size());
    return reinterpret_cast<hostent*>(buf);
}

HANDLE WSAAsyncGetHostByName(HWND hWnd, UINT msg, const char* name, char* buf, int buflen)
{
    detail::LookupTask task;
    if (!detail::CheckRequest(hWnd, name, buf, buflen, alignof(hostent), task.window))
        return nullptr;
    task.msg = msg;
    task.name = name;
    task.buf = buf;
    task.buflen = buflen;
    return detail::StartLookup(std::move(task));
}

HANDLE WSAAsyncGetAddrInfo(HWND hWnd, UINT msg, const char* name, std::uint16_t port, int family,
                           char* buf, int buflen)
{
    detail::LookupTask task;
    if (!detail::CheckRequest(hWnd, name, buf, buflen, alignof(addrinfo), task.window))
        return nullptr;
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    task.msg = msg;
    task.name = name;
    task.kind = detail::ReplyKind::AddressList;
    task.family = family;
    task.port = port;
    task.buf = buf;
    task.buflen = buflen;
    return detail::StartLookup(std::move(task));
}

int WSACancelAsyncRequest(HANDLE asyncTaskHandle)
{
    const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(asyncTaskHandle));
    auto& st = State();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (id < detail::kFirstTaskHandle || id >= st.nextId) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (st.tasks.erase(id) == 0) {  // written and delivered already (or cancelled before)
        WSASetLastError(WSAEALREADY);
        return SOCKET_ERROR;
    }
    return 0;  // a queued completion finds no task and is skipped
}

}  // namespace win
