// readahd: reading ahead for the unpaced search. The program thread queues the next files of
// the walk; helper threads open each, read it whole (up to a limit) and close it, while the
// program thread searches and delivers the files before. The program thread takes the files
// back in the order it queued them, so names still go out in the order of the walk, and only
// from the program thread. The helpers touch nothing of the search but their own records.
#include "ferretsv.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

struct Item {
    READAHEAD Result{};
    std::unique_ptr<char[]> Bytes; /* not zero-filled: the read fills what is used */
    bool bStarted = false;
    bool bReady = false;
};

struct ReadAhead {
    std::mutex Mutex;
    std::condition_variable Wake;  // helpers: a file was queued, or the end
    std::condition_variable Ready; // program thread: a file was read
    std::deque<std::shared_ptr<Item>> Queue;
    std::vector<std::thread> Helpers;
    bool bStopping = false;

    ~ReadAhead() { Stop(); }
    void Stop()
    {
        std::vector<std::thread> helpers;
        {
            std::lock_guard lock(Mutex);
            bStopping = true;
            Queue.clear();
            helpers.swap(Helpers);
        }
        Wake.notify_all();
        for (auto& t : helpers)
            t.join();
        std::lock_guard lock(Mutex);
        bStopping = false;
    }
};

ReadAhead& State()
{
    static ReadAhead state;
    return state;
}

/* Helpers that read at once: the opens and reads of different files go side by side, up to
   the few that keep the program thread's search fed; FERRETSV_READAHEAD_THREADS sets it. */
int ReadAheadHelpers(void)
{
    const char* pszSet = getenv("FERRETSV_READAHEAD_THREADS");
    int n = pszSet ? atoi(pszSet) : 0;
    if (n > 0)
        return n < 16 ? n : 16;
    unsigned nCpus = std::thread::hardware_concurrency();
    return nCpus <= 2 ? 1 : nCpus < 5 ? (int)nCpus - 1 : 4;
}
DWORD dwFileLimit = 1UL << 20; /* bytes of one file read ahead; the rest is read step by step */

void ReadFile(Item& item, DWORD dwLimit)
{
    OFSTRUCT ofInfo;
    HFILE hFile = OpenFile(item.Result.szFileName, &ofInfo, OF_READ | OF_SHARE_DENY_WRITE);
    if (hFile == HFILE_ERROR) {
        item.Result.wErrCode = (WORD)(ofInfo.nErrCode ? ofInfo.nErrCode : 1);
        return;
    }
    // Room for the file as it is now and one byte more, so that a short read says it ended.
    LONG lSize = _llseek(hFile, 0, 2);
    DWORD dwWant = lSize < 0 ? dwLimit : ((DWORD)lSize < dwLimit ? (DWORD)lSize + 1 : dwLimit);
    LONG lRead = -1;
    if (lSize >= 0 && _llseek(hFile, 0, 0) == 0) {
        item.Bytes.reset(new char[dwWant ? dwWant : 1]);
        lRead = dwWant ? _hread(hFile, item.Bytes.get(), (LONG)dwWant) : 0;
    }
    _lclose(hFile);
    if (lRead < 0) {
        item.Result.bReadFailed = TRUE;
        item.Bytes.reset();
        return;
    }
    item.Result.dwSize = (DWORD)lRead;
    item.Result.bWhole = (DWORD)lRead < dwWant;
}

void RunHelper()
{
    ReadAhead& s = State();
    std::unique_lock lock(s.Mutex);
    for (;;) {
        std::shared_ptr<Item> item;
        s.Wake.wait(lock, [&] {
            if (s.bStopping)
                return true;
            for (auto& queued : s.Queue)
                if (!queued->bStarted)
                    return true;
            return false;
        });
        if (s.bStopping)
            return;
        for (auto& queued : s.Queue)
            if (!queued->bStarted) {
                item = queued;
                break;
            }
        item->bStarted = true;
        DWORD dwLimit = dwFileLimit;
        lock.unlock();
        ReadFile(*item, dwLimit);
        lock.lock();
        item->bReady = true;
        s.Ready.notify_all();
    }
}

} // namespace

void FAR PASCAL ReadAheadQueue(LPCSTR lpszFileName)
{
    ReadAhead& s = State();
    std::lock_guard lock(s.Mutex);
    if (s.Helpers.empty()) {
        // The helpers take no signal: those are the program thread's, whose loop handles them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        int nHelpers = ReadAheadHelpers();
        for (int i = 0; i < nHelpers; ++i)
            s.Helpers.emplace_back(RunHelper);
        pthread_sigmask(SIG_SETMASK, &old, NULL);
    }
    auto item = std::make_shared<Item>();
    lstrcpyn(item->Result.szFileName, lpszFileName, FILENAMESIZE);
    s.Queue.push_back(item);
    s.Wake.notify_one();
}

int FAR PASCAL ReadAheadCount(void)
{
    ReadAhead& s = State();
    std::lock_guard lock(s.Mutex);
    return (int)s.Queue.size();
}

// The first file queued, once it has been read: TRUE with *lpResult filled (its bytes stay
// valid until the next take), FALSE when it is not read within dwWaitMs.
BOOL FAR PASCAL ReadAheadTake(READAHEAD FAR* lpResult, DWORD dwWaitMs)
{
    static std::unique_ptr<char[]> Taken; /* the bytes of the file taken last */
    ReadAhead& s = State();
    std::unique_lock lock(s.Mutex);
    if (s.Queue.empty())
        return FALSE;
    if (!s.Ready.wait_for(lock, std::chrono::milliseconds(dwWaitMs), [&] { return s.Queue.front()->bReady; }))
        return FALSE;
    std::shared_ptr<Item> item = s.Queue.front();
    s.Queue.pop_front();
    Taken = std::move(item->Bytes);
    *lpResult = item->Result;
    lpResult->lpData = Taken.get();
    return TRUE;
}

// Forgets every file queued; those being read are dropped when their helper is done.
void FAR PASCAL ReadAheadReset(void)
{
    ReadAhead& s = State();
    std::lock_guard lock(s.Mutex);
    s.Queue.clear();
}

void FAR PASCAL SetReadAheadLimit(DWORD dwLimit)
{
    ReadAhead& s = State();
    std::lock_guard lock(s.Mutex);
    dwFileLimit = dwLimit;
}

// Ends the helpers (at exit).
void FAR PASCAL ReadAheadStop(void)
{
    State().Stop();
}
