/*
 * Tests for Filebuf, a growable byte buffer with public data, size and capacity fields. They cover
 * its storage growth rule, editing calls and splitting into a STACK_T line list, as well as file
 * and descriptor I/O and gzip, zlib and raw deflate compression chosen by mode or by HTTP coding
 * names. Helpers make deterministic sample text and binary data, compare large strings briefly,
 * create temporary directories and compress with zlib directly, so results are checked
 * independently of Filebuf's own code. Several tests fork children or run gzip, python3, curl and
 * nginx to check interoperability and failures such as file size limits and interrupted writes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "base/filebuf.h"

namespace fs = std::filesystem;

namespace {

// A buffer of size 0 may have null data, so the empty case avoids building a string from a null
// pointer.
std::string content(const Filebuf& b) {
    return b.size ? std::string(b.data, b.size) : "";
}

// Equality of byte strings that reports the sizes and the first difference
// instead of printing megabytes.
testing::AssertionResult same(const std::string& got, const std::string& want) {
    // Counts the common prefix to report where the strings first differ; full contents are printed
    // only when both are under 200 bytes.
    if (got == want) return testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    auto r = testing::AssertionFailure();
    r << "sizes " << got.size() << " and " << want.size() << ", first difference at " << i;
    if (got.size() < 200 && want.size() < 200) r << ": \"" << got << "\" vs \"" << want << "\"";
    return r;
}

// Empties and then appends, so the buffer's existing storage and capacity carry into the next step
// of a test.
void set(Filebuf& b, const std::string& s) {
    b.Resize(0);
    b.Add(s.data(), s.size());
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& s) {
    std::ofstream out(path, std::ios::binary);
    out << s;
}

// Text that compresses but not trivially: numbered lines.
std::string sample_text(int lines) {
    std::string s;
    for (int i = 0; i < lines; i++)
        s += "line " + std::to_string(i) + " of the sample, value " +
             std::to_string(i * 7919 % 1000) + "\n";
    return s;
}

// Binary data with every byte value, including NULs.
std::string sample_binary(size_t n) {
    std::string s(n, '\0');
    // A fixed-seed linear congruential generator, so every run makes the same bytes; bits 16 to 23
    // of the state become each byte.
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245 + 12345;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory, writing the
        // name back into tmpl.
        char tmpl[] = "/tmp/trovan_filebuf_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // Owner permissions are added back first because a test can leave the directory read-only,
        // which would stop remove_all; the error_code overloads keep the destructor from throwing.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    // Lets tests write dir / "name" for a path inside the directory.
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Returns system's raw wait status, so 0 means the shell command exited with status 0.
int run(const std::string& command) {
    return system(command.c_str());
}

// Compresses with zlib directly (independently of Filebuf): window bits as
// deflateInit2 takes them (-15 raw, 15 zlib, 31 gzip).
std::string zlib_compress(const std::string& in, int bits) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound plus 32 bytes of slack is room for the whole output, so a single deflate call
    // with Z_FINISH ends the stream and total_out gives the true length.
    std::string out(deflateBound(&zs, in.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Exit predicate accepting every status, so a death test only checks that the call never returns.
auto any_exit = [](int) { return true; };

} // namespace

// ---------------------------------------------------------------- growth

TEST(Filebuf, GrowthRuleTable) {
    Filebuf b;
    EXPECT_EQ(b.data, nullptr);
    b.Resize(0);
    EXPECT_EQ(b.data, nullptr) << "size 0 on a new buffer allocates nothing";
    struct {
        uint64_t resize;
        uint64_t capacity;
    } steps[] = {
        {1, 65536},       {65536, 65536},   {65537, 131072},  {10, 65536},
        {200000, 262144}, {131073, 196608}, {131072, 196608}, {65535, 65536},
    };
    // Capacity moves in steps of 65536 that hold the size: 65537 gives 131072 and 200000 gives
    // 262144. Smaller sizes can shrink it again: 10 after 131072 gives 65536 and 131073 after
    // 262144 gives 196608. Yet 131072 after 196608 keeps 196608.
    for (auto& s : steps) {
        b.Resize(s.resize);
        EXPECT_EQ(b.size, s.resize);
        EXPECT_EQ(b.capacity, s.capacity) << "after Resize(" << s.resize << ")";
    }
    // Resize(0) on allocated storage keeps the same block at 65536 rather than freeing it.
    char* storage = b.data;
    b.Resize(0);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.data, storage);
    EXPECT_EQ(b.capacity, 65536u);

    set(b, "0123456789");
    // Shorten trims capacity to exactly the size, 10, so the next Add has to grow again to a 65536
    // step.
    b.Shorten();
    EXPECT_EQ(b.capacity, 10u);
    EXPECT_TRUE(same(content(b), "0123456789"));
    b.Add("x", 1);
    EXPECT_EQ(b.capacity, 65536u);
    EXPECT_TRUE(same(content(b), "0123456789x"));
}

// A body of known length: its room is there before the first byte and stays
// while it fills; Shorten ends the reservation.
TEST(Filebuf, ReserveKeepsRoomUntilShorten) {
    Filebuf b;
    b.Reserve(1000000);
    EXPECT_EQ(b.size, 0u);
    // 1000000 rounds up to 16 steps of 65536, 1048576, allocated before any byte is added.
    EXPECT_EQ(b.capacity, 1048576u);
    char* storage = b.data;
    std::string piece = sample_binary(7000);
    std::string expect;
    // Adds 7000-byte pieces while they fit: 142 pieces make 994000 bytes, and a 143rd would pass
    // 1000000.
    while (b.size + piece.size() <= 1000000) {
        b.Add(piece.data(), piece.size());
        expect += piece;
    }
    EXPECT_EQ(b.data, storage) << "no reallocation while filling the reserved room";
    EXPECT_EQ(b.capacity, 1048576u);
    EXPECT_TRUE(same(content(b), expect));
    b.Shorten();
    EXPECT_EQ(b.capacity, b.size);
    // After Shorten no reservation is left, so Resize(10) follows the normal rule and capacity
    // drops to 65536.
    b.Resize(10);
    EXPECT_EQ(b.capacity, 65536u) << "without a reservation, shrinking gives memory back";
}

TEST(Filebuf, AddKeepsContentAcrossGrowthAndFromItself) {
    Filebuf b;
    std::string expect;
    std::string piece = sample_binary(7000);
    for (int i = 0; i < 30; i++) {
        b.Add(piece.data(), piece.size());
        expect += piece;
    }
    EXPECT_TRUE(same(content(b), expect));
    // appending a part of the buffer to itself while it has to grow
    b.Resize(65536);
    // expect is cut and extended the same way as the buffer, so bytes read from a moved or freed
    // block during growth would show as a difference.
    expect.resize(65536);
    b.Add(b.data + 100, 1000);
    expect += expect.substr(100, 1000);
    EXPECT_TRUE(same(content(b), expect));
}

TEST(Filebuf, AddfCapsAt16383AndAppends) {
    Filebuf b;
    b.Addf("%s=%d;", "a", 42);
    EXPECT_TRUE(same(content(b), "a=42;"));
    // A 20000-character argument is cut to 16383 bytes, so size goes from 5 to 16388.
    std::string big(20000, 'q');
    b.Addf("%s", big.c_str());
    EXPECT_EQ(b.size, 5u + 16383u);
    EXPECT_TRUE(same(content(b), "a=42;" + big.substr(0, 16383)));
    // An empty formatted result appends nothing.
    b.Addf("%s", "");
    EXPECT_EQ(b.size, 5u + 16383u);
}

TEST(Filebuf, ReplaceGrowShrinkEqual) {
    struct {
        uint64_t start, end;
        const char* text;
        const char* expect;
    } cases[] = {
        {2, 4, "xyz", "abxyzef"}, {1, 5, "", "af"},         {1, 3, "XY", "aXYdef"},
        {0, 6, "", ""},           {6, 6, "gh", "abcdefgh"}, {0, 0, ">", ">abcdef"},
    };
    // Each case replaces bytes start to end of "abcdef" with text: 2..4 swaps "cd" for "xyz"
    // giving "abxyzef", start equal to end only inserts, and 6..6 appends at the end.
    for (auto& c : cases) {
        Filebuf b;
        set(b, "abcdef");
        b.Replace(c.start, c.end, c.text);
        EXPECT_TRUE(same(content(b), c.expect)) << c.start << ".." << c.end << " by " << c.text;
    }
    // growing across the storage step keeps the tail
    Filebuf b;
    // 65530 - 10 + 100 = 65620 bytes passes 65536, so capacity moves to 131072 while the tail from
    // byte 20 must shift intact.
    std::string s = sample_binary(65530);
    set(b, s);
    std::string ins(100, 'I');
    b.Replace(10, 20, ins.c_str());
    EXPECT_TRUE(same(content(b), s.substr(0, 10) + ins + s.substr(20)));
    EXPECT_EQ(b.capacity, 131072u);
}

TEST(Filebuf, Trim) {
    Filebuf b;
    set(b, "abcdef");
    b.Trim(0);
    EXPECT_TRUE(same(content(b), "abcdef"));
    // Trim(n) drops n bytes from the front.
    b.Trim(2);
    EXPECT_TRUE(same(content(b), "cdef"));
    // Trimming every byte leaves size 0 but keeps the storage allocated.
    b.Trim(4);
    EXPECT_EQ(b.size, 0u);
    EXPECT_NE(b.data, nullptr);
}

TEST(Filebuf, OverflowAndCallerErrorsAreFatal) {
    // The threadsafe style runs each death test in a fresh run of the test binary, so the dying
    // child does not share state with other threads of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Filebuf b;
    set(b, "abc");
    // Any ending will do (the orderly shutdown exits with status 0): the
    // call must not return.
    EXPECT_EXIT(b.Add("x", UINT64_MAX), any_exit, "");
    EXPECT_EXIT(b.Resize(UINT64_MAX - 100), any_exit, "");
    // Trimming 4 of 3 bytes, a range ending past the size, and a range with end before start are
    // caller errors that must also end the process.
    EXPECT_EXIT(b.Trim(4), any_exit, "");
    EXPECT_EXIT(b.Replace(2, 4, "x"), any_exit, "");
    EXPECT_EXIT(b.Replace(2, 1, "x"), any_exit, "");
    // Each death ran in a child process, so this buffer still holds "abc".
    EXPECT_TRUE(same(content(b), "abc"));
}

TEST(Filebuf, DupAndSwap) {
    Filebuf b;
    set(b, "hello");
    // Dup makes an independent copy with capacity equal to the size, 5; writing to the copy leaves
    // the original unchanged.
    Filebuf* d = b.Dup();
    EXPECT_TRUE(same(content(*d), "hello"));
    EXPECT_EQ(d->capacity, 5u);
    d->data[0] = 'J';
    EXPECT_TRUE(same(content(b), "hello"));

    Filebuf empty;
    // Duplicating a buffer that never allocated gives an empty copy with null data.
    Filebuf* e = empty.Dup();
    EXPECT_EQ(e->size, 0u);
    EXPECT_EQ(e->data, nullptr);
    delete e;

    char* storage = d->data;
    // Swap takes d's storage into b and leaves d fully empty, not holding b's former content.
    b.Swap(d);
    EXPECT_TRUE(same(content(b), "Jello"));
    EXPECT_EQ(b.data, storage);
    EXPECT_EQ(d->data, nullptr);
    EXPECT_EQ(d->size, 0u);
    EXPECT_EQ(d->capacity, 0u);
    delete d;

    // Swapping with itself changes nothing; swapping with null empties the buffer and clears all
    // three fields.
    b.Swap(&b);
    EXPECT_TRUE(same(content(b), "Jello"));
    b.Swap(nullptr);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(b.capacity, 0u);
}

// ---------------------------------------------------------------- lines

TEST(Filebuf, ToStackTable) {
    struct {
        std::string in;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb", {"a", "b"}}, {"a\nb\n", {"a", "b"}},
        {"a\r\n", {"a\r"}},   {"\n\n", {"", ""}},
        {"", {""}},           {std::string("a\0b\nc\r\n\nd", 10), {"a", "c\r", "", "d"}},
    };
    // Lines split at \n only. A final \n adds no empty line, \r stays in the text, and an empty
    // buffer with storage gives one empty line. Each text reads as a C string, so "a\0b" shows as
    // "a".
    for (auto& c : cases) {
        Filebuf b;
        b.Resize(1); // allocated storage, even for the empty content
        set(b, c.in);
        STACK_T* list = b.to_stack();
        std::vector<std::string> got;
        STACK_T* last = nullptr;
        // Walks forward, checking that each node's prev points to the node visited before it.
        for (STACK_T* n = list; n; n = n->next) {
            EXPECT_EQ(n->prev, last);
            got.push_back(n->text);
            last = n;
        }
        EXPECT_EQ(got, c.lines) << "input size " << c.in.size();
        stack_free(last); // from the last node: walks back to the first
    }
    // A buffer that never allocated gives a null list, unlike the allocated empty buffer above,
    // which gives one empty line.
    Filebuf never;
    EXPECT_EQ(never.to_stack(), nullptr);
    stack_free(nullptr);
}

// ---------------------------------------------------------------- files

TEST(Filebuf, SaveReadRoundTrip) {
    TempDir dir;
    std::string path = dir / "f.bin";
    std::string data = sample_binary(200000);
    Filebuf b;
    set(b, data);
    ASSERT_EQ(b.Save(path.c_str()), 200000);
    EXPECT_TRUE(same(read_file(path), data));

    // A shorter content replaces the file completely, keeping its mode.
    chmod(path.c_str(), 0600);
    set(b, "short");
    ASSERT_EQ(b.Save(path.c_str()), 5);
    EXPECT_EQ(read_file(path), "short");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Read appends the whole file.
    Filebuf r;
    set(r, "head:");
    write_file(dir / "g.bin", data);
    EXPECT_EQ(r.Read((dir / "g.bin").c_str()), 200000);
    EXPECT_TRUE(same(content(r), "head:" + data));

    // Through a symbolic link the file it names is replaced.
    ASSERT_EQ(symlink(path.c_str(), (dir / "link").c_str()), 0);
    set(b, "via link");
    EXPECT_EQ(b.Save((dir / "link").c_str()), 8);
    EXPECT_EQ(read_file(path), "via link");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));

    // Nothing but the files themselves is left in the directory.
    int entries = 0;
    // The three entries are f.bin, g.bin and link, so any temporary file left behind by Save would
    // raise the count.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path))
        entries++;
    EXPECT_EQ(entries, 3);
}

TEST(Filebuf, SaveAndReadErrors) {
    TempDir dir;
    Filebuf b;
    set(b, "new content");
    // A missing parent directory or an empty path makes Save return -1.
    EXPECT_EQ(b.Save((dir / "missing/f").c_str()), -1);
    EXPECT_EQ(b.Save(""), -1);

    // Read failures append nothing.
    Filebuf r;
    set(r, "keep");
    EXPECT_EQ(r.Read((dir / "none").c_str()), -1);
    EXPECT_EQ(r.Read(dir.path.c_str()), -1); // a directory: open works, read fails
    EXPECT_TRUE(same(content(r), "keep"));

    std::string target = dir / "target";
    write_file(target, "old content that is longer");

    // A write failing half-way leaves the old file intact and no temporary
    // behind (a file size limit makes write fail, also for root).
    Filebuf big;
    set(big, sample_binary(100000));
    // The limit is set only in the child, so the parent's later writes are unaffected. SIGXFSZ is
    // ignored so the oversized write returns an error instead of killing the process. The exit
    // status reports whether Save returned -1.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        _exit(big.Save(target.c_str()) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(target), "old content that is longer");
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path))
        entries++;
    // Only target remains, so the failed Save left no temporary in the directory.
    EXPECT_EQ(entries, 1);

    // An unwritable directory (permissions do not stop root).
    if (geteuid() != 0) {
        chmod(dir.path.c_str(), 0555);
        EXPECT_EQ(big.Save(target.c_str()), -1);
        EXPECT_EQ(read_file(target), "old content that is longer");
        // Restores write permission for the rest of the test and for TempDir's cleanup.
        chmod(dir.path.c_str(), 0755);
    }
}

TEST(Filebuf, SaveToDescriptorGoesOnAfterShortWrites) {
    // A signal that interrupts a write blocked on a full pipe makes it
    // return short; Save must write the rest.
    struct sigaction sa = {}, old = {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string data = sample_binary(1 << 20); // far beyond the pipe's buffer
    Filebuf b;
    set(b, data);
    int64_t written = 0;
    std::thread writer([&] {
        written = b.Save(fds[1]);
        close(fds[1]);
    });
    // Polls until 65536 bytes are pending in the pipe, so the writer is most likely blocked on a
    // full pipe when SIGUSR1 arrives.
    int pending = 0;
    while (pending < 65536 && ioctl(fds[0], FIONREAD, &pending) == 0)
        usleep(1000);
    // pthread_kill sends the signal to the writer thread itself, so it is that thread's blocked
    // write that gets interrupted.
    pthread_kill(writer.native_handle(), SIGUSR1);
    std::string got;
    std::vector<char> block(65536);
    ssize_t r;
    // Reads until EOF, which comes once the writer thread closes its end after Save returns.
    while ((r = read(fds[0], block.data(), block.size())) > 0)
        got.append(block.data(), r);
    writer.join();
    close(fds[0]);
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(written, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(same(got, data));
    // An invalid descriptor makes Save return -1.
    EXPECT_EQ(b.Save(-1), -1);
}

// ---------------------------------------------------------------- compression

TEST(Filebuf, CompressEmptyGzipIsExact) {
    // Resize(1) then Resize(0) leaves allocated storage with size 0, so compression runs on a real
    // empty input.
    Filebuf b;
    b.Resize(1);
    b.Resize(0);
    ASSERT_EQ(b.Compress(FILEBUF_GZIP), 1);
    const unsigned char expect[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3,
                                    3,    0,    0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(
        same(content(b), std::string(reinterpret_cast<const char*>(expect), sizeof expect)));
    // Decompressing that fixed member succeeds and gives size 0.
    ASSERT_EQ(b.Uncompress(FILEBUF_GZIP), 1);
    EXPECT_EQ(b.size, 0u);

    // Seventeen 0x1f bytes are not a gzip member, so Uncompress returns 0 and leaves all 17 bytes
    // as they were.
    Filebuf tiny;
    set(tiny, std::string(17, '\x1f'));
    EXPECT_EQ(tiny.Uncompress(FILEBUF_GZIP), 0);
    EXPECT_EQ(tiny.size, 17u);
}

TEST(Filebuf, CompressUncompressRoundTrips) {
    const std::string inputs[] = {"x", sample_text(20000), sample_binary(300000)};
    for (int mode : {FILEBUF_GZIP, FILEBUF_DEFLATE, FILEBUF_ZLIB}) {
        for (auto& in : inputs) {
            Filebuf b;
            set(b, in);
            ASSERT_EQ(b.Compress(mode), 1);
            // Compressed output must differ from the input in every mode, even for the single byte
            // "x".
            EXPECT_NE(content(b), in);
            ASSERT_EQ(b.Uncompress(mode), 1) << "mode " << mode << " size " << in.size();
            EXPECT_TRUE(same(content(b), in));
        }
    }
}

TEST(Filebuf, GzipCommandInterop) {
    TempDir dir;
    std::string text = sample_text(30000) + sample_binary(5000);
    write_file(dir / "plain", text);

    // gzip's output, with the file name in its header (gzip -c stores it).
    ASSERT_EQ(run("gzip -c -9 " + dir / "plain" + " > " + dir / "plain.gz"), 0);
    Filebuf b;
    // Read returns the number of bytes appended, here the whole file size.
    ASSERT_EQ(b.Read((dir / "plain.gz").c_str()),
              static_cast<int64_t>(fs::file_size(dir / "plain.gz")));
    ASSERT_EQ(b.Uncompress(FILEBUF_GZIP), 1);
    EXPECT_TRUE(same(content(b), text));

    // and ours back through gzip -dc
    ASSERT_EQ(b.Compress(FILEBUF_GZIP), 1);
    ASSERT_EQ(b.Save((dir / "ours.gz").c_str()), static_cast<int64_t>(b.size));
    ASSERT_EQ(run("gzip -dc " + dir / "ours.gz" + " > " + dir / "back"), 0);
    EXPECT_TRUE(same(read_file(dir / "back"), text));

    // concatenated members decode to the concatenation
    write_file(dir / "second", "second member\n");
    ASSERT_EQ(
        run("(gzip -c " + dir / "plain" + "; gzip -c " + dir / "second" + ") > " + dir / "two.gz"),
        0);
    Filebuf two;
    ASSERT_GT(two.Read((dir / "two.gz").c_str()), 0);
    // Decode must go on past the first member's trailer and append the second member's text.
    ASSERT_EQ(two.Decode("gzip"), 1);
    EXPECT_TRUE(same(content(two), text + "second member\n"));
}

TEST(Filebuf, GzipHeaderWithAllOptionalFields) {
    TempDir dir;
    std::string text = sample_text(500);
    std::string h = {'\x1f', '\x8b', 8, 0x1e, 1, 2, 3, 4, 0, 3}; // FHCRC|FEXTRA|FNAME|FCOMMENT
    // A FEXTRA subfield: two ID bytes, a little-endian length of 4, then those 4 bytes.
    std::string extra = "AB\x04\x00wxyz";
    // XLEN is a two-byte little-endian length; 8 fits in the low byte, so the high byte is 0.
    h += static_cast<char>(extra.size());
    h += '\0';
    h += extra;
    h += std::string("name.txt") + '\0';
    h += std::string("a comment") + '\0';
    // FHCRC holds the low 16 bits of the CRC-32 over every header byte before it, little-endian.
    uLong hcrc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
    h += static_cast<char>(hcrc & 0xff);
    h += static_cast<char>((hcrc >> 8) & 0xff);
    // Raw deflate data, window bits -15, follows the header; then come the CRC-32 and length of
    // the plain text, each 4 bytes little-endian.
    std::string member = h + zlib_compress(text, -15);
    uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    uint32_t len = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; i++)
        member += static_cast<char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; i++)
        member += static_cast<char>((len >> (8 * i)) & 0xff);

    // the hand-made member is valid for gzip itself
    write_file(dir / "h.gz", member);
    // gzip -t checks the hand-made member first, so a failure here points at its construction and
    // not at Filebuf.
    ASSERT_EQ(run("gzip -t " + dir / "h.gz"), 0);

    Filebuf b;
    set(b, member);
    ASSERT_EQ(b.Uncompress(FILEBUF_GZIP), 1);
    EXPECT_TRUE(same(content(b), text));
}

TEST(Filebuf, DeflateFromPythonRawAndZlibWrapped) {
    TempDir dir;
    std::string text = sample_text(3000);
    write_file(dir / "in", text);
    // The script writes the zlib-wrapped form to the second path and raw deflate, wbits -15, to
    // the third.
    const char* py =
        "import sys,zlib; d=open(sys.argv[1],'rb').read();"
        "c=zlib.compressobj(9,zlib.DEFLATED,-15); r=c.compress(d)+c.flush();"
        "open(sys.argv[2],'wb').write(zlib.compress(d)); open(sys.argv[3],'wb').write(r)";
    ASSERT_EQ(run(std::string("/usr/bin/python3 -c \"") + py + "\" " + dir / "in" + " " +
                  dir / "zlib" + " " + dir / "raw"),
              0);
    // Decode with "deflate" must accept both the zlib-wrapped and the raw form.
    for (const char* name : {"zlib", "raw"}) {
        Filebuf b;
        ASSERT_GT(b.Read((dir / name).c_str()), 0);
        ASSERT_EQ(b.Decode("deflate"), 1) << name;
        EXPECT_TRUE(same(content(b), text)) << name;
    }

    // what Encode sends as "deflate" is the zlib format Python expects
    Filebuf e;
    set(e, text);
    const char* coding = nullptr;
    ASSERT_EQ(e.Encode("deflate", &coding), 1);
    EXPECT_STREQ(coding, "deflate");
    ASSERT_EQ(e.Save((dir / "ours").c_str()), static_cast<int64_t>(e.size));
    ASSERT_EQ(
        run("/usr/bin/python3 -c \"import sys,zlib; "
            "open(sys.argv[2],'wb').write(zlib.decompress(open(sys.argv[1],'rb').read()))\" " +
            dir / "ours" + " " + dir / "back"),
        0);
    EXPECT_TRUE(same(read_file(dir / "back"), text));
}

TEST(Filebuf, CorruptedInputFailsAndKeepsContent) {
    std::string text = sample_text(5000);
    Filebuf g;
    set(g, text);
    ASSERT_EQ(g.Compress(FILEBUF_GZIP), 1);
    std::string gz = content(g);
    std::string raw = zlib_compress(text, -15);

    std::string flipped = gz;
    // A byte flipped in the middle damages the compressed data itself.
    flipped[gz.size() / 2] ^= 0x55;
    std::string badcrc = gz;
    // The trailer is the last 8 bytes: CRC at size-8 to size-5 and length at size-4 to size-1, so
    // size-6 falls in the CRC and size-2 in the length.
    badcrc[gz.size() - 6] ^= 1;
    std::string badlen = gz;
    badlen[gz.size() - 2] ^= 1;
    struct {
        const char* what;
        int mode;
        std::string data;
    } cases[] = {
        {"flipped byte", FILEBUF_GZIP, flipped},
        {"wrong CRC", FILEBUF_GZIP, badcrc},
        {"wrong length", FILEBUF_GZIP, badlen},
        {"cut short", FILEBUF_GZIP, gz.substr(0, gz.size() - 20)},
        {"not gzip", FILEBUF_GZIP, text},
        {"raw cut short", FILEBUF_DEFLATE, raw.substr(0, raw.size() / 2)},
        {"plain text as deflate", FILEBUF_DEFLATE, text},
    };
    for (auto& c : cases) {
        Filebuf b;
        set(b, c.data);
        // Every failure returns 0 and leaves the input bytes exactly as they were set.
        EXPECT_EQ(b.Uncompress(c.mode), 0) << c.what;
        EXPECT_TRUE(same(content(b), c.data)) << c.what;
    }
}

TEST(Filebuf, DecompressionCap) {
    std::string text = sample_binary(1 << 20);
    Filebuf b;
    set(b, text);
    ASSERT_EQ(b.Compress(FILEBUF_GZIP), 1);
    std::string gz = content(b);
    // The second argument caps the decompressed size: 1 MiB minus one byte fails and keeps the
    // gzip bytes, while exactly 1 MiB succeeds.
    EXPECT_EQ(b.Uncompress(FILEBUF_GZIP, text.size() - 1), 0);
    EXPECT_TRUE(same(content(b), gz));
    ASSERT_EQ(b.Uncompress(FILEBUF_GZIP, text.size()), 1);
    EXPECT_TRUE(same(content(b), text));
}

namespace {

// One gzip stream of `mib` MiB of zeros (1 GiB: about 1 MiB of gzip).
// Deflating 1 MiB with a full flush resets the history, so every further
// MiB deflates to the same bytes: deflate two, check they match, repeat.
std::string zero_gzip(int mib) {
    z_stream zs{};
    // Window bits 31 write the gzip wrapper; Z_RLE with memory level 9 suits a run of zeros.
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_RLE), Z_OK);
    std::vector<unsigned char> zeros(1 << 20);
    std::vector<unsigned char> out(1 << 16);
    auto step = [&](int flush) {
        std::string got;
        zs.next_in = zeros.data();
        // The finishing step feeds no input and only ends the stream.
        zs.avail_in = flush == Z_FINISH ? 0 : static_cast<uInt>(zeros.size());
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, flush);
            got.append(reinterpret_cast<char*>(out.data()), out.size() - zs.avail_out);
        } while (zs.avail_out == 0);
        return got;
    };
    // The first step also carries the gzip header, so the second is the repeatable block, and a
    // third step must produce the same bytes.
    std::string gz = step(Z_FULL_FLUSH); // gzip header and the first MiB
    std::string block = step(Z_FULL_FLUSH);
    EXPECT_EQ(step(Z_FULL_FLUSH), block);
    // The first step gave one MiB, so mib - 1 copies of the block follow; 1024 MiB gives the first
    // step plus 1023 blocks.
    for (int i = 1; i < mib; i++)
        gz += block;
    std::string tail = step(Z_FINISH);
    deflateEnd(&zs);
    // zlib's trailer counted 3 MiB: write the one of `mib` MiB
    uLong crc_mib = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
    uLong crc = crc_mib;
    for (int i = 1; i < mib; i++)
        crc = crc32_combine(crc, crc_mib, 1 << 20);
    // The length goes into the 4-byte ISIZE field; 1024 MiB is 2^30, which still fits.
    uint32_t len = static_cast<uint32_t>(static_cast<uint64_t>(mib) << 20);
    gz += tail.substr(0, tail.size() - 8);
    for (int i = 0; i < 4; i++)
        gz += static_cast<char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; i++)
        gz += static_cast<char>((len >> (8 * i)) & 0xff);
    return gz;
}

} // namespace

TEST(Filebuf, GzipBombFailsCleanlyUnderTheDefaultCap) {
    // the construction gives valid streams
    Filebuf small;
    set(small, zero_gzip(3));
    ASSERT_EQ(small.Uncompress(FILEBUF_GZIP), 1);
    EXPECT_TRUE(same(content(small), std::string(3 << 20, '\0')));

    std::string bomb = zero_gzip(1024);
    // Less than 2 MiB of input expands to 1 GiB, and Uncompress with its default cap must fail and
    // keep the compressed bytes.
    ASSERT_LT(bomb.size(), 2u << 20);
    Filebuf b;
    set(b, bomb);
    EXPECT_EQ(b.Uncompress(FILEBUF_GZIP), 0);
    EXPECT_TRUE(same(content(b), bomb));
}

// ---------------------------------------------------------------- Decode / Encode

TEST(Filebuf, DecodeByContentEncoding) {
    std::string text = sample_text(2000);
    struct {
        const char* coding;
        std::string body;
        int result;
        std::string expect;
    } cases[] = {
        {"gzip", zlib_compress(text, 31), 1, text},
        {"X-GZIP", zlib_compress(text, 31), 1, text},
        {"deflate", zlib_compress(text, -15), 1, text},
        {"deflate, gzip", zlib_compress(zlib_compress(text, 15), 31), 1, text},
        {"identity", text, 0, text},
        {"", text, 0, text},
        {"br", zlib_compress(text, 31), 0, zlib_compress(text, 31)},
        {"gzip, br", zlib_compress(text, 31), 0, zlib_compress(text, 31)},
        // the second step fails: the content is restored as it came
        {"gzip, gzip", zlib_compress(text, 31), 0, zlib_compress(text, 31)},
    };
    // Codings are undone from the last listed back to the first, so "deflate, gzip" removes gzip
    // and then the zlib-wrapped deflate, and names match in any letter case. An unknown coding, or
    // one that fails at any step, returns 0 with the original body restored.
    for (auto& c : cases) {
        Filebuf b;
        set(b, c.body);
        EXPECT_EQ(b.Decode(c.coding), c.result) << c.coding;
        EXPECT_TRUE(same(content(b), c.expect)) << c.coding;
    }
}

TEST(Filebuf, EncodeByAcceptEncoding) {
    std::string text = sample_text(2000);
    struct {
        const char* accept;
        const char* coding; // null: not encoded
    } cases[] = {
        {"gzip", "gzip"},
        {"deflate, gzip", "gzip"},
        {"GZIP;q=0.5", "gzip"},
        {"deflate", "deflate"},
        {"gzip;q=0, deflate", "deflate"},
        {"gzip; q=0.000", nullptr},
        {"br, identity", nullptr},
        {"", nullptr},
    };
    // gzip is picked over deflate when both are accepted, a coding with q=0 in any spelling is
    // skipped, and when nothing usable is offered the result is 0 with the content untouched.
    for (auto& c : cases) {
        Filebuf b;
        set(b, text);
        const char* used = nullptr;
        int r = b.Encode(c.accept, &used);
        if (!c.coding) {
            EXPECT_EQ(r, 0) << c.accept;
            EXPECT_TRUE(same(content(b), text)) << c.accept;
            continue;
        }
        EXPECT_EQ(r, 1) << c.accept;
        EXPECT_STREQ(used, c.coding) << c.accept;
        // Decoding with the reported coding name must give back the text.
        ASSERT_EQ(b.Decode(used), 1) << c.accept;
        EXPECT_TRUE(same(content(b), text)) << c.accept;
    }
}

// ---------------------------------------------------------------- nginx

namespace {

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back before the
// socket is closed.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A successful connect to loopback shows that something is listening on that port.
bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// An nginx of its own, serving dir/www with gzip on, for the test's life.
class Nginx {
  public:
    // Writes a config that keeps the pid file, logs and temp paths inside the directory and gzips
    // text/plain of any length. It then forks nginx in the foreground with that prefix.
    explicit Nginx(const TempDir& dir) {
        port = free_port();
        fs::create_directories(dir / "www");
        std::string d = dir.path;
        write_file(dir / "nginx.conf",
                   "user root;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                       "  access_log off;\n  client_body_temp_path " +
                       d +
                       "/body;\n"
                       "  proxy_temp_path " +
                       d + "/proxy;\n  fastcgi_temp_path " + d +
                       "/fcgi;\n"
                       "  scgi_temp_path " +
                       d + "/scgi;\n  uwsgi_temp_path " + d +
                       "/uwsgi;\n"
                       "  types { text/plain txt; }\n"
                       "  gzip on; gzip_types text/plain; gzip_min_length 0;\n"
                       "  server { listen 127.0.0.1:" +
                       std::to_string(port) + "; root " + d + "/www; }\n}\n");
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-e", (d + "/error.log").c_str(),
                  "-c", (d + "/nginx.conf").c_str(), "-g", "daemon off;", (char*)nullptr);
            _exit(127);
        }
        // Waits up to 100 × 50 ms, 5 seconds, for the port to accept connections.
        for (int i = 0; i < 100 && !port_open(port); i++)
            usleep(50000);
    }
    ~Nginx() {
        // Stops nginx and reaps the child; pid stays -1 when fork failed, and then nothing is
        // done.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    int port = 0;
    pid_t pid = -1;
};

} // namespace

TEST(Filebuf, DecodesNginxGzipOutput) {
    if (access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    TempDir dir;
    Nginx nginx(dir);
    // On failure the message shows nginx's error log.
    ASSERT_TRUE(port_open(nginx.port)) << read_file(dir / "error.log");
    std::string text = sample_text(20000);
    write_file(dir / "www/f.txt", text);
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/f.txt";
    // curl saves the response headers with -D and writes the body as it arrived, since it decodes
    // nothing without --compressed.
    ASSERT_EQ(run("curl -s -D " + dir / "headers" + " -H 'Accept-Encoding: gzip' " + url + " -o " +
                  dir / "out"),
              0);
    ASSERT_NE(read_file(dir / "headers").find("Content-Encoding: gzip"), std::string::npos);
    Filebuf b;
    ASSERT_GT(b.Read((dir / "out").c_str()), 0);
    // A body smaller than the text shows that it arrived compressed.
    ASSERT_LT(b.size, text.size());
    ASSERT_EQ(b.Decode("gzip"), 1);
    EXPECT_TRUE(same(content(b), text));
}
