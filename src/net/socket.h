// Buffered TCP socket with time-outs, shared rate budgets and optional TLS.
#pragma once
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Guards every New/Delete on a shared Atom.
extern std::mutex atomlock;

// Plain reference count for objects shared between threads (no own locking:
// callers hold atomlock).
class Atom {
  public:
    Atom() = default;
    virtual ~Atom();
    Atom* New() {
        ++refs_;
        return this;
    }
    // True when the last reference went.
    bool Delete() { return --refs_ == 0; }
    int Refs() const { return refs_; }

  private:
    int refs_ = 1;
};

// A budget of `rate` bytes per second shared by every socket attached to it,
// handed out in 100-millisecond windows.
class LimitGroup : public Atom {
  public:
    explicit LimitGroup(int64_t rate);
    ~LimitGroup() override = default;
    void Lock() { mutex.lock(); }
    void Unlock() { mutex.unlock(); }
    int64_t Incr(int64_t n);

    int64_t rate;
    int64_t count = 0;
    int64_t quota; // rate/10, at least 1
    struct timeval window_start {};
    std::mutex mutex;
};

enum : int { CB_READ = 1, CB_WRITE = 2, CB_ERROR = 4 };

typedef int (*SocketCallBackFn)(void* data, int64_t length, const char* bytes);

struct SocketCallBack {
    SocketCallBackFn fn;
    int key;
    int mask;
    void* data;
    int Call(int64_t length, const char* bytes) { return fn(data, length, bytes); }
};

// Process-wide TLS client settings. tls_verify_peer (default on) checks the
// peer's certificate chain and host name; tls_ca_file, when non-empty, replaces
// the system's CA store. Call tls_client_reset() after changing either.
extern bool tls_verify_peer;
extern std::string tls_ca_file;
void tls_client_reset();
// TLS library start-up and tear-down (OpenSSL 3 needs no locking callbacks).
void SSL_thread_setup();
void SSL_thread_cleanup();

// Longest line GetLine accepts; a longer one fails the call.
extern int64_t SOCKET_MAX_LINE;
// Default time-out, in seconds, for a write that the peer does not take.
extern int SOCKET_WRITE_TIMEOUT;

class Socket {
  public:
    Socket();
    explicit Socket(int fd);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // timeout: seconds to wait for input, -1 to use the descriptor as it is,
    // or READ_POLLED when the caller has just seen the descriptor readable:
    // the read then does not wait at all (fails with EAGAIN if nothing came).
    static constexpr int READ_POLLED = -2;
    int64_t Read(void* buffer, int64_t length, int timeout);
    int64_t Read(void* buffer, int64_t length) { return Read(buffer, length, -1); }
    // The same with the wait in milliseconds (-1 uses the descriptor as it is).
    int64_t ReadWithin(void* buffer, int64_t length, int64_t wait_ms);
    int64_t GetLine(char* destination, int64_t size, int timeout);
    int64_t GetLine(char* destination, int64_t size) { return GetLine(destination, size, -1); }
    int64_t Write(const void* bytes, int64_t length);
    int64_t PutSock(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes the bytes and flushes (the body-buffer form takes raw bytes).
    int64_t WriteBuffer(const void* bytes, int64_t length);
    void Flush();
    // Sends what is queued (a header), then `length` bytes of the file
    // `file_fd` from `offset`: the kernel takes the file's pages as they are,
    // without a copy through this process. Waits as Flush does. Returns the
    // file bytes sent (fewer when the socket failed, the file came short or
    // the peer stopped reading), or NO_FILE_SEND when this socket cannot take
    // a file (TLS, a rate limit, write callbacks, no socket): nothing of the
    // file was sent, and the caller writes the bytes itself.
    static constexpr int64_t NO_FILE_SEND = -2;
    int64_t SendFile(int file_fd, int64_t offset, int64_t length);
    // Holds bytes for the next write (or Flush) without sending them now, so
    // that a header and the first block of its body leave together.
    void Queue(const void* bytes, int64_t length);
    int64_t PushFront(const void* bytes, int64_t length);
    void Clear(int which);
    // Drops the first n bytes of the input buffer (already used by the caller).
    void ConsumeInput(int64_t n) {
        if (n > 0) ConsumeIn(n);
    }
    void Resize(int64_t size, int which);
    // Appends the input (0) or output (1) buffer to `out`, then empties it.
    int64_t XferToString(std::string& out, int which);
    // Switches the descriptor's blocking mode; the mode is remembered, so
    // asking for the mode it already has costs no system call.
    void Blocking(bool on);
    // Blocking mode as last set or read (true when unknown or no socket).
    bool IsBlocking();
    // TCP_NODELAY, remembered like the blocking mode.
    void Nodelay(bool on);
    void Freeze(bool on) { frozen = on; }
    void Set_timeout(int seconds) { timeout = seconds; }
    int Get_timeout() const { return timeout; }
    // Bounds every write that has to wait for the peer.
    void Set_write_timeout(int seconds);
    int Get_write_timeout() const { return write_timeout; }
    void Set_start();
    int64_t Get_delay() const;
    void SetRate(LimitGroup* read, LimitGroup* write);
    int64_t Throttle(int direction);
    // mode 1: TLS client to `host` (used for SNI and the name check).
    bool Encrypt(int mode, const char* host = nullptr);

    int CallBackAdd(SocketCallBackFn fn, void* data, int mask);
    int CallBackMaskSet(int key, int mask);
    int CallBackMaskGet(int key);
    int CallBackRemove(int key);
    int CallBackEvent(int event, int64_t length, const char* bytes);

    int Fd() const { return fd; }
    bool Failed() const { return failed; }
    bool Encrypted() const { return encrypted; }
    int64_t InCount() const { return in_count; }
    int64_t OutCount() const { return out_count; }
    int64_t BytesIn() const { return bytes_in; }
    int64_t BytesOut() const { return bytes_out; }
    // True when input is waiting in the buffers (ours or the TLS session's).
    bool HasBufferedInput() const;
    // Frees the storage of empty buffers and the read work area, so that an
    // idle socket (a parked keep-alive client) holds no buffer memory.
    void ReleaseBuffers();

    bool encrypted = false;
    int next_key = 0;
    int64_t in_capacity = 0;  // of the input storage, which starts at or before in_buf
    int64_t out_capacity = 0;
    char* in_buf = nullptr;   // first unread input byte
    char* out_buf = nullptr;
    std::vector<SocketCallBack> callbacks;
    SSL* ssl = nullptr;
    SSL_CTX* ssl_ctx = nullptr;
    struct timeval start {};
    LimitGroup* read_limit = nullptr;
    LimitGroup* write_limit = nullptr;
    int fd = -1;
    int64_t in_count = 0;
    int64_t out_count = 0;
    int64_t bytes_in = 0;
    int64_t bytes_out = 0;
    bool frozen = false;
    bool failed = false;
    int timeout;
    int write_timeout;

  private:
    // Read and ReadWithin: wait_ms -1 uses the descriptor as it is; polled
    // means the caller has just seen the descriptor readable.
    int64_t ReadFor(void* buffer, int64_t length, int64_t wait_ms, bool polled);
    // nowait: this one read must not block, whatever the descriptor's mode.
    int64_t RawRead(char* buf, int64_t n, int wait_ms, bool nowait = false);
    // Makes the remembered descriptor facts belong to the current fd.
    void SyncModeCache();
    int64_t RawWrite(const char* buf, int64_t n);
    bool WriteQueuedWith(const char* bytes, int64_t length, int64_t* written, bool* error);
    char* WorkArea();
    void AppendIn(const char* bytes, int64_t n);
    void AppendOut(const char* bytes, int64_t n);
    void ConsumeIn(int64_t n);
    void ConsumeOut(int64_t n);
    // Moves unread input to the start of its storage (in_buf == in_base_).
    void CompactIn();
    void TlsEnd();

    // Start of the input storage: consumed input is skipped, not moved, until
    // the room after it is needed (empty input always starts at the base).
    char* in_base_ = nullptr;
    int64_t work_size_ = 0; // size of the calling thread's read area
    int64_t scan_pos_ = 0; // where the last newline search stopped
    // Remembered descriptor facts, valid while fd == mode_fd_ (-1: unknown).
    int mode_fd_ = -1;
    int fl_ = -1;      // file status flags
    int nodelay_ = -1; // TCP_NODELAY
    int stream_ = -1;  // 1 for a stream socket
};
