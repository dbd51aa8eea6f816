// Host lookups: the blocking gethostbyname and the asynchronous WSAAsyncGetHostByName with its
// cancellation, both on getaddrinfo (or the test hook in its place).
//
// An asynchronous lookup resolves on one worker thread into memory the worker owns. Its completion
// goes into the window's queue as a marked entry; the hostent is copied into the caller's buffer by
// the owning thread's pump just before the window procedure sees the message, under the lock that
// cancellation takes. So a lookup that has been cancelled never writes into the buffer, and a
// cancel is "too late" (WSAEALREADY) only once the buffer has been written.
//
// The worker runs only while there is work: it starts with the first request after a quiet spell
// and ends as soon as the list is empty. At exit it takes no more work and the process waits for
// the look-up it is in, so nothing of it is left for a leak checker.
#include "platform/PlatformInternal.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace win::detail {
namespace {

constexpr std::size_t kMaxNameLength = 255;  // longest DNS name; anything longer cannot exist
// Task handles count up from here, never reused; anything below was never handed out, so a
// cancel of it is refused as invalid rather than as too late.
constexpr std::uint64_t kFirstTaskHandle = 0x1000;

struct Resolved {
    int error = 0;
    std::string name;
    std::vector<std::uint32_t> addrs;  // network byte order
};

struct LookupTask {
    std::uint64_t id = 0;
    std::shared_ptr<WindowRecord> window;
    UINT msg = 0;
    std::string name;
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
    ResolverHook hook;
};

LookupState& State()
{
    static LookupState* state = new LookupState;  // never destroyed: used until the very end
    return *state;
}

Resolved ResolveWithSystem(const std::string& name)
{
    Resolved r;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    errno = 0;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        r.error = MapAddrInfoError(rc, errno);
        return r;
    }
    r.name = list->ai_canonname != nullptr ? list->ai_canonname : name;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(::sockaddr_in))
            continue;
        const auto* sin = reinterpret_cast<const ::sockaddr_in*>(ai->ai_addr);
        r.addrs.push_back(sin->sin_addr.s_addr);
    }
    ::freeaddrinfo(list);
    if (r.addrs.empty())
        r.error = WSANO_DATA;
    return r;
}

Resolved Resolve(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength)
        return Resolved{WSAHOST_NOT_FOUND, {}, {}};
    ResolverHook hook;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        hook = State().hook;
    }
    if (!hook)
        return ResolveWithSystem(name);
    Resolved r;
    r.name = name;
    r.error = hook(name, r.addrs);
    if (r.error == 0 && r.addrs.empty())
        r.error = WSANO_DATA;
    return r;
}

void WorkerLoop()
{
    LookupState& st = State();
    for (;;) {
        std::uint64_t id;
        std::string name;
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
        }
        Resolved result = Resolve(name);  // blocking, without the lock
        std::lock_guard<std::mutex> lock(st.mutex);
        auto it = st.tasks.find(id);
        if (it == st.tasks.end())
            continue;  // cancelled meanwhile: post nothing
        LookupTask& task = it->second;
        task.result = std::move(result);
        task.queued = true;
        if (!PostToWindow(task.window, task.msg, static_cast<WPARAM>(id), 0, id, false)) {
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

// The reply word: bytes used on success (the low word is undocumented then), the bytes needed
// with WSAENOBUFS, 0 with any other error.
LPARAM WriteResult(LookupTask& task)
{
    const Resolved& r = task.result;
    if (r.error != 0)
        return WSAMAKEASYNCREPLY(0, static_cast<unsigned>(r.error));
    const std::size_t needed = BuildHostent(task.buf, static_cast<std::size_t>(task.buflen),
                                            r.name.c_str(), r.addrs.data(), r.addrs.size());
    if (needed > static_cast<std::size_t>(task.buflen)) {
        return WSAMAKEASYNCREPLY(static_cast<unsigned>(needed), WSAENOBUFS);
    }
    return WSAMAKEASYNCREPLY(static_cast<unsigned>(needed), 0);
}

std::size_t AlignUp(std::size_t n, std::size_t a)
{
    return (n + a - 1) / a * a;
}

}  // namespace

std::size_t BuildHostent(char* buf, std::size_t buflen, const char* name,
                         const std::uint32_t* addrs, std::size_t count)
{
    // hostent | aliases {null} | address pointers {..., null} | addresses | name
    const std::size_t aliasesAt = AlignUp(sizeof(hostent), alignof(char*));
    const std::size_t listAt = aliasesAt + sizeof(char*);
    const std::size_t addrsAt = listAt + (count + 1) * sizeof(char*);
    const std::size_t nameAt = addrsAt + count * 4;
    const std::size_t nameLen = std::strlen(name);
    const std::size_t needed = nameAt + nameLen + 1;
    if (buf == nullptr || needed > buflen)
        return needed;
    auto** aliases = reinterpret_cast<char**>(buf + aliasesAt);
    auto** list = reinterpret_cast<char**>(buf + listAt);
    aliases[0] = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        char* slot = buf + addrsAt + i * 4;
        std::memcpy(slot, &addrs[i], 4);
        list[i] = slot;
    }
    list[count] = nullptr;
    std::memcpy(buf + nameAt, name, nameLen + 1);
    auto* he = reinterpret_cast<hostent*>(buf);
    he->h_name = buf + nameAt;
    he->h_aliases = aliases;
    he->h_addrtype = AF_INET;
    he->h_length = 4;
    he->h_addr_list = list;
    return needed;
}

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
    const detail::Resolved r = detail::Resolve(name);
    if (r.error != 0) {
        WSASetLastError(r.error);
        return nullptr;
    }
    thread_local std::vector<std::max_align_t> storage;
    const std::size_t needed =
        detail::BuildHostent(nullptr, 0, r.name.c_str(), r.addrs.data(), r.addrs.size());
    storage.assign(needed / sizeof(std::max_align_t) + 1, std::max_align_t{});
    char* buf = reinterpret_cast<char*>(storage.data());
    detail::BuildHostent(buf, storage.size() * sizeof(std::max_align_t), r.name.c_str(),
                         r.addrs.data(), r.addrs.size());
    return reinterpret_cast<hostent*>(buf);
}

HANDLE WSAAsyncGetHostByName(HWND hWnd, UINT msg, const char* name, char* buf, int buflen)
{
    auto window = detail::FindWindow(hWnd);
    if (!window) {
        WSASetLastError(WSAEINVAL);
        return nullptr;
    }
    // The hostent is written at the start of buf, so buf must be able to hold one.
    if (name == nullptr || buf == nullptr || buflen <= 0 ||
        reinterpret_cast<std::uintptr_t>(buf) % alignof(hostent) != 0) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    auto& st = State();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.stopping) {
        WSASetLastError(WSAEWOULDBLOCK);  // "cannot be scheduled at this time"
        return nullptr;
    }
    const std::uint64_t id = st.nextId++;
    detail::LookupTask task;
    task.id = id;
    task.window = std::move(window);
    task.msg = msg;
    task.name = name;
    task.buf = buf;
    task.buflen = buflen;
    st.tasks.emplace(id, std::move(task));
    st.work.push_back(id);
    if (!detail::EnsureWorker(st)) {
        st.tasks.erase(id);
        st.work.pop_back();
        WSASetLastError(WSAEWOULDBLOCK);
        return nullptr;
    }
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(id));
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

void SetResolverHook(ResolverHook hook)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().hook = std::move(hook);
}

}  // namespace win
