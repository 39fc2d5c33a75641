// readahd: reading and scanning ahead for the unpaced search. The program thread queues the next
// files of the walk, each with the texts to count; helper threads open each, read it whole (up
// to a limit), close it and count the texts in every chunk of what they read, while the program
// thread delivers the names of the files before. The program thread takes the files back in the
// order it queued them, so names still go out in the order of the walk, and only from the
// program thread. The helpers touch nothing of the search but their own records.
//
// The queue is a ring of slots handed round by tickets, without a lock: the program thread fills
// the slot of the next ticket and publishes it; a helper claims the oldest unclaimed ticket,
// does its work in the slot and marks the slot done with the ticket; the program thread takes
// the oldest ticket once it is done. A side that finds nothing to do spins a little, then sleeps
// on a futex, and the other side wakes it only when it is known to sleep.
#include "ferretsv.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <linux/futex.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned kSlots = 256;             /* a power of two */
constexpr DWORD kBytesAhead = 32UL << 20;    /* bytes in the ring beyond which no file is queued */
constexpr DWORD kKeptBuffer = 128UL << 10;   /* a slot's buffer larger than this goes with its file */
constexpr int kAnnounceEvery = 16;           /* files queued before sleeping helpers are woken anyway */
constexpr int kHelperSpins = 400;            /* polls of an idle helper before it sleeps */
constexpr int kTakerSpins = 4000;            /* polls of the program thread before it sleeps */

static_assert((kSlots & (kSlots - 1)) == 0, "the ring's size is a power of two");
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

void FutexWait(std::atomic<uint32_t>& word, uint32_t uExpected, const timespec* lpTimeout)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, uExpected, lpTimeout, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word, int nWaiters)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, nWaiters, nullptr, nullptr, 0);
}

inline void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

struct alignas(64) Slot {
    std::atomic<uint64_t> uDone{0}; /* the ticket whose work is complete here, plus one; 0: none */

    /* Written by the program thread before the ticket is published; read by its helper. */
    char szFileName[FILENAMESIZE];
    DWORD dwWant;                   /* bytes to read: the size known, rounded up to a chunk, or the limit */
    int nTexts;
    char szTexts[MAXSEARCHSTRINGS][SEARCHSTRINGSIZE];
    DWORD dwTextsId;

    /* Written by the helper before the slot is marked done; read by the program thread. */
    READAHEAD Result;
    std::unique_ptr<char[]> Bytes;  /* not zero-filled: the read fills what is used */
    DWORD cbBytes = 0;              /* room in Bytes */
    std::vector<DWORD> Counts;      /* nTexts counts for each chunk read */
};

struct Ring {
    Slot Slots[kSlots];
    alignas(64) std::atomic<uint64_t> uPublished{0}; /* tickets below are queued */
    alignas(64) std::atomic<uint64_t> uClaimed{0};   /* the next ticket a helper takes */
    std::atomic<uint64_t> uDropBelow{0}; /* tickets below were forgotten: not read */
    std::atomic<uint32_t> uWorkWord{0};  /* changes at every publish and at the stop */
    std::atomic<int> nSleepingHelpers{0};
    std::atomic<uint32_t> uDoneWord{0};  /* changes when the file the taker waits for is done */
    std::atomic<uint64_t> uWaitedFor{0}; /* the ticket the taker waits for */
    std::atomic<bool> bTakerSleeping{false};
    std::atomic<bool> bStopping{false};

    /* The program thread's own. */
    uint64_t uHead = 0;                  /* the next ticket to take */
    uint64_t uReleased = 0;              /* tickets below are no longer used by the program thread */
    DWORD dwBytesQueued = 0;             /* dwWant of the tickets from uReleased to uPublished */
    DWORD dwLimit = 1UL << 20;           /* bytes of one file read ahead; the rest is read step by step */
    int nUnannounced = 0;                /* files queued since the helpers were last woken */
    std::vector<std::thread> Helpers;

    ~Ring() { Stop(); }
    void Stop()
    {
        bStopping.store(true);
        uWorkWord.fetch_add(1);
        FutexWake(uWorkWord, INT32_MAX);
        for (auto& t : Helpers)
            t.join();
        Helpers.clear();
        // Tickets no helper claimed are given back as done, so that their slots can be filled.
        uint64_t uEnd = uPublished.load(std::memory_order_relaxed);
        for (uint64_t u = uClaimed.load(std::memory_order_relaxed); u < uEnd; ++u)
            Slots[u % kSlots].uDone.store(u + 1, std::memory_order_relaxed);
        uClaimed.store(uEnd, std::memory_order_relaxed);
        bStopping.store(false);
        Reset();
    }
    void Release(uint64_t uBelow)
    {
        for (; uReleased < uBelow; ++uReleased) {
            Slot& slot = Slots[uReleased % kSlots];
            dwBytesQueued -= slot.dwWant;
            // A large buffer goes with its file once no helper has the slot: kept, every slot
            // would come to hold one of the limit's size.
            if (slot.cbBytes > kKeptBuffer && slot.uDone.load(std::memory_order_acquire) == uReleased + 1) {
                slot.Bytes.reset();
                slot.cbBytes = 0;
            }
        }
    }
    void Reset()
    {
        uint64_t uEnd = uPublished.load(std::memory_order_relaxed);
        uDropBelow.store(uEnd, std::memory_order_release);
        uHead = uEnd;
        Release(uEnd);
    }
};

Ring& State()
{
    static Ring ring;
    return ring;
}

/* Helpers that read at once: the opens, reads and scans of different files go side by side;
   FERRETSV_READAHEAD_THREADS sets how many. */
int ReadAheadHelpers(void)
{
    const char* pszSet = getenv("FERRETSV_READAHEAD_THREADS");
    int n = pszSet ? atoi(pszSet) : 0;
    if (n > 0)
        return n < 16 ? n : 16;
    unsigned nCpus = std::thread::hardware_concurrency();
    return nCpus <= 2 ? 1 : nCpus < 9 ? (int)nCpus - 1 : 8;
}

// A program may end through exit() while the helpers read (a second termination signal, a test
// that returns with files queued). exit() destroys statics in the reverse order they were made,
// and those of the file layer are made by the helpers' first open, after the ring: they would go
// first, under helpers still using them. Registered once that open, a read and a close have been
// made, the stop runs before any of them is destroyed.
void StopHelpersFirstAtExit()
{
    static std::once_flag once;
    std::call_once(once, [] { std::atexit([] { State().Stop(); }); });
}

// Reads the slot's file and counts its texts chunk by chunk.
void ReadAndScan(Slot& slot)
{
    READAHEAD& r = slot.Result;
    r = READAHEAD{};
    lstrcpyn(r.szFileName, slot.szFileName, FILENAMESIZE);
    r.dwTextsId = slot.dwTextsId;
    r.nTexts = slot.nTexts;

    OFSTRUCT ofInfo;
    HFILE hFile = OpenFile(slot.szFileName, &ofInfo, OF_READ | OF_SHARE_DENY_WRITE);
    if (hFile == HFILE_ERROR) {
        r.wErrCode = (WORD)(ofInfo.nErrCode ? ofInfo.nErrCode : 1);
        return;
    }
    if (slot.cbBytes < slot.dwWant || !slot.Bytes) {
        slot.Bytes.reset(new char[slot.dwWant ? slot.dwWant : 1]);
        slot.cbBytes = slot.dwWant ? slot.dwWant : 1;
    }
    LONG lRead = slot.dwWant ? _hread(hFile, slot.Bytes.get(), (LONG)slot.dwWant) : 0;
    _lclose(hFile);
    StopHelpersFirstAtExit();
    if (lRead < 0) {
        r.bReadFailed = TRUE;
        return;
    }
    r.dwSize = (DWORD)lRead;
    r.bWhole = (DWORD)lRead < slot.dwWant;
    r.lpData = slot.Bytes.get();

    LPCSTR lpszTexts[MAXSEARCHSTRINGS];
    for (int i = 0; i < slot.nTexts; ++i)
        lpszTexts[i] = slot.szTexts[i];
    DWORD dwChunks = (r.dwSize + CHUNKSIZE - 1) / CHUNKSIZE;
    slot.Counts.resize((size_t)dwChunks * (size_t)(slot.nTexts ? slot.nTexts : 1));
    for (DWORD c = 0; c < dwChunks && slot.nTexts; ++c) {
        DWORD dwLeft = r.dwSize - c * CHUNKSIZE;
        CountTextsInChunk(r.lpData + (size_t)c * CHUNKSIZE, (UINT)(dwLeft < CHUNKSIZE ? dwLeft : CHUNKSIZE), lpszTexts,
                          slot.nTexts, slot.Counts.data() + (size_t)c * slot.nTexts);
    }
    r.lpdwCounts = slot.Counts.data();
}

bool WorkWaiting(Ring& s)
{
    return s.uClaimed.load(std::memory_order_acquire) < s.uPublished.load(std::memory_order_acquire)
        || s.bStopping.load(std::memory_order_acquire);
}

void RunHelper()
{
    Ring& s = State();
    for (;;) {
        if (s.bStopping.load(std::memory_order_acquire))
            return;
        uint64_t uTicket = s.uClaimed.load(std::memory_order_acquire);
        if (uTicket < s.uPublished.load(std::memory_order_acquire)) {
            if (!s.uClaimed.compare_exchange_weak(uTicket, uTicket + 1, std::memory_order_acq_rel))
                continue;
            Slot& slot = s.Slots[uTicket % kSlots];
            if (uTicket >= s.uDropBelow.load(std::memory_order_acquire))
                ReadAndScan(slot);
            slot.uDone.store(uTicket + 1, std::memory_order_seq_cst);
            if (s.bTakerSleeping.load(std::memory_order_seq_cst)
                && s.uWaitedFor.load(std::memory_order_seq_cst) == uTicket) {
                s.uDoneWord.fetch_add(1, std::memory_order_seq_cst);
                FutexWake(s.uDoneWord, 1);
            }
            continue;
        }
        // Nothing queued: look again for a while, then sleep until a publish changes the word.
        bool bWork = false;
        for (int i = 0; i < kHelperSpins && !(bWork = WorkWaiting(s)); ++i)
            Pause();
        if (bWork)
            continue;
        uint32_t uWord = s.uWorkWord.load(std::memory_order_seq_cst);
        s.nSleepingHelpers.fetch_add(1, std::memory_order_seq_cst);
        if (!WorkWaiting(s))
            FutexWait(s.uWorkWord, uWord, nullptr);
        s.nSleepingHelpers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

// Makes the file layer's statics on the program thread, by an open, a read and a close of the
// first file queued, and registers the stop after them, before any helper runs: a helper's
// first open would make them after the ring, so that exit() would destroy them under it.
void PrepareFileLayer(LPCSTR lpszFileName)
{
    OFSTRUCT ofInfo;
    HFILE hFile = OpenFile(lpszFileName, &ofInfo, OF_READ | OF_SHARE_DENY_WRITE);
    if (hFile == HFILE_ERROR)
        return; // the first helper to read a file registers the stop
    char c;
    _hread(hFile, &c, 1);
    _lclose(hFile);
    StopHelpersFirstAtExit();
}

void StartHelpers(Ring& s)
{
    // The helpers take no signal: those are the program thread's, whose loop handles them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int nHelpers = ReadAheadHelpers();
    for (int i = 0; i < nHelpers; ++i)
        s.Helpers.emplace_back(RunHelper);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

} // namespace

// Queues a file, with what the walk knows of its size (-1: nothing) and the texts to count in
// it under their identity; FALSE when the ring is full, the file then not queued. Helpers that
// sleep hear of it at the next ReadAheadAnnounce (a take that has to wait makes one), or once
// kAnnounceEvery files wait.
BOOL FAR PASCAL ReadAheadQueue(LPCSTR lpszFileName, LONG lSizeKnown, LPCSTR FAR* lplpszTexts, int nTexts,
                               DWORD dwTextsId)
{
    Ring& s = State();
    uint64_t uTicket = s.uPublished.load(std::memory_order_relaxed);
    if (uTicket - s.uReleased >= kSlots)
        return FALSE;
    Slot& slot = s.Slots[uTicket % kSlots];
    // The slot's last ticket may still be with a helper, forgotten but not yet given back.
    if (slot.uDone.load(std::memory_order_acquire) != (uTicket < kSlots ? 0 : uTicket - kSlots + 1))
        return FALSE;
    // Room for the file as the walk saw it and one byte more, so that a short read says it
    // ended; whole chunks, so that a file that grew meanwhile goes on at a chunk's start.
    DWORD dwWant = s.dwLimit;
    if (lSizeKnown >= 0 && (DWORD)lSizeKnown < s.dwLimit) {
        DWORD dwRounded = ((DWORD)lSizeKnown / CHUNKSIZE + 1) * CHUNKSIZE;
        dwWant = dwRounded < s.dwLimit ? dwRounded : s.dwLimit;
    }
    if (s.dwBytesQueued && s.dwBytesQueued + dwWant > kBytesAhead)
        return FALSE;

    if (s.Helpers.empty()) {
        PrepareFileLayer(lpszFileName);
        StartHelpers(s);
    }
    lstrcpyn(slot.szFileName, lpszFileName, FILENAMESIZE);
    slot.dwWant = dwWant;
    if (slot.cbBytes > kKeptBuffer && dwWant <= kKeptBuffer) {
        slot.Bytes.reset();
        slot.cbBytes = 0;
    }
    slot.nTexts = nTexts < MAXSEARCHSTRINGS ? nTexts : MAXSEARCHSTRINGS;
    for (int i = 0; i < slot.nTexts; ++i)
        lstrcpyn(slot.szTexts[i], lplpszTexts[i], SEARCHSTRINGSIZE);
    slot.dwTextsId = dwTextsId;
    s.dwBytesQueued += dwWant;

    s.uPublished.store(uTicket + 1, std::memory_order_seq_cst);
    ++s.nUnannounced;
    if (s.nUnannounced >= kAnnounceEvery)
        ReadAheadAnnounce();
    return TRUE;
}

// Wakes helpers that sleep for the files queued since the last call: one call for a run of files.
void FAR PASCAL ReadAheadAnnounce(void)
{
    Ring& s = State();
    if (!s.nUnannounced)
        return;
    s.uWorkWord.fetch_add(1, std::memory_order_seq_cst);
    int nSleeping = s.nSleepingHelpers.load(std::memory_order_seq_cst);
    if (nSleeping > 0)
        FutexWake(s.uWorkWord, nSleeping < s.nUnannounced ? nSleeping : s.nUnannounced);
    s.nUnannounced = 0;
}

// Files queued and not yet taken.
int FAR PASCAL ReadAheadCount(void)
{
    Ring& s = State();
    return (int)(s.uPublished.load(std::memory_order_relaxed) - s.uHead);
}

// The first file queued, once it has been read and scanned: TRUE with *lpResult filled (its
// bytes and counts stay valid until the next take or reset), FALSE when it is not done within
// dwWaitMs.
BOOL FAR PASCAL ReadAheadTake(READAHEAD FAR* lpResult, DWORD dwWaitMs)
{
    Ring& s = State();
    if (s.uHead == s.uPublished.load(std::memory_order_relaxed))
        return FALSE;
    Slot& slot = s.Slots[s.uHead % kSlots];
    const uint64_t uWant = s.uHead + 1;
    auto done = [&] { return slot.uDone.load(std::memory_order_acquire) == uWant; };
    if (!done())
        ReadAheadAnnounce(); // whatever was queued goes to work before the wait
    for (int i = 0; i < kTakerSpins && !done(); ++i)
        Pause();
    if (!done()) {
        s.uWaitedFor.store(s.uHead, std::memory_order_seq_cst);
        timespec tsNow;
        clock_gettime(CLOCK_MONOTONIC, &tsNow);
        long long llEnd = (long long)tsNow.tv_sec * 1000000000LL + tsNow.tv_nsec + (long long)dwWaitMs * 1000000LL;
        for (;;) {
            uint32_t uWord = s.uDoneWord.load(std::memory_order_seq_cst);
            s.bTakerSleeping.store(true, std::memory_order_seq_cst);
            if (done())
                break;
            clock_gettime(CLOCK_MONOTONIC, &tsNow);
            long long llLeft = llEnd - ((long long)tsNow.tv_sec * 1000000000LL + tsNow.tv_nsec);
            if (llLeft <= 0)
                break;
            timespec tsLeft = {(time_t)(llLeft / 1000000000LL), (long)(llLeft % 1000000000LL)};
            FutexWait(s.uDoneWord, uWord, &tsLeft);
        }
        s.bTakerSleeping.store(false, std::memory_order_seq_cst);
        if (!done())
            return FALSE;
    }
    s.Release(s.uHead); // the file taken before this one is done with
    *lpResult = slot.Result;
    ++s.uHead;
    return TRUE;
}

// Forgets every file queued and the one taken last; those being read are given back when their
// helper is done.
void FAR PASCAL ReadAheadReset(void)
{
    State().Reset();
}

void FAR PASCAL SetReadAheadLimit(DWORD dwLimit)
{
    State().dwLimit = dwLimit;
}

// Ends the helpers (at exit).
void FAR PASCAL ReadAheadStop(void)
{
    State().Stop();
}
