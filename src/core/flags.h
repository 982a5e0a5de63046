// Bit constants of the connection record, one table per field.
#pragma once
#include <cstdint>

// CONNECTION_T::flags -- per request, all cleared after each request.
enum : uint32_t {
    CF_BUFFERED = 0x00001,      // response body is buffered whole before it is sent
    CF_REVALIDATING = 0x00002,  // a cached copy is being revalidated (conditional request sent)
    CF_VALIDATED = 0x00004,     // the cached copy was validated by the server
    CF_CACHE_STORE = 0x00008,   // the response is being stored into the cache
    CF_PARENT_AUTHED = 0x00010, // credentials were already offered to the parent proxy
    CF_OFFLINE = 0x00020,       // serve only from the cache ("offline" URL command)
    CF_PROCESS_BODY = 0x00040,  // body processing wanted (filters may need the whole body)
    CF_FROM_POOL = 0x00080,     // the upstream socket came from the server pool
    CF_LIMIT_CACHED = 0x00100,  // a transfer-limit rule caps responses from the cache too
    CF_PREFETCH = 0x00200,      // made by the prefetcher: no client to answer
    CF_COMPRESSED = 0x00400,    // compressed content was requested on the client's behalf
    CF_FAILED = 0x00800,        // the transfer failed or was cut by the download limit
    CF_NO_PARENT = 0x01000,     // use no parent proxy ("https" URL command)
    CF_TLS_UPSTREAM = 0x02000,  // encrypt the upstream connection ("https" URL command)
    CF_CLIENT_GONE = 0x04000,   // client gone or too slow: close it after this request
    CF_ICAP = 0x08000,          // the request is in ICAP processing
    CF_HEAD = 0x10000,          // method is HEAD: no body goes to the client
    CF_VIA_PARENT = 0x20000,    // the request is forwarded through a parent proxy
    CF_STREAM_BODY = 0x40000,   // the request body is streamed, not buffered
    CF_UNSCANNED_OK = 0x80000,  // a scanner let the body pass unscanned (too large, or the scan failed)
    CF_ADMITTED = 0x100000,     // access control admitted the request: its body may be read
    CF_SCANNED_CLEAN = 0x200000, // a virus scanner read the whole body and found it clean
};

// CONNECTION_T::auth_flags -- survive between requests of one connection.
enum : uint32_t {
    AF_PENDING = 0x2, // authentication pending
};

// CONNECTION_T::allowed_actions -- request kinds the matching access rule grants.
enum : uint32_t {
    AA_INTERFACE = 0x01,   // the web interface
    AA_PROXY = 0x02,       // proxy (absolute-form) requests
    AA_TRANSPARENT = 0x04, // origin-form requests
    AA_HOST = 0x08,        // origin-form requests resolved through Host
    AA_CONNECT = 0x10,     // CONNECT
    AA_BYPASS = 0x20,      // the "bypass" URL command
    AA_URLCOMMAND = 0x40,  // URL commands
};

// CONNECTION_T::bypass -- filters switched off for this connection.
enum : uint32_t {
    BP_URLFILTER = 0x0001, // URL filter
    BP_HEADER = 0x0002,    // header filter
    BP_MIME = 0x0004,      // MIME filter
    BP_REDIRECT = 0x0008,  // redirection
    BP_COOKIE = 0x0010,    // cookie filter
    BP_REWRITE = 0x0020,   // rewriting
    BP_UNUSED = 0x0040,    // no filter consults it
    BP_FORWARD = 0x0080,   // parent proxies (go direct)
    BP_KEYWORD = 0x0100,   // keyword filter
    BP_DNSBL = 0x0200,     // DNS blacklist
    BP_LIMITS = 0x0400,    // transfer limits
    BP_ANTIVIRUS = 0x0800, // virus scanners
    BP_ICAP = 0x1000,      // ICAP
    BP_URLBL = 0x2000,     // URL blacklist
};

// CONNECTION_T::forward_type -- the route chosen for the upstream connection.
enum : int {
    FWD_HTTP_PARENT = 0, // HTTP parent proxy
    FWD_SOCKS4 = 1,      // SOCKS4 server
    FWD_SOCKS5 = 2,      // SOCKS5 server
    FWD_CONNECT = 3,     // parent proxy reached through a CONNECT tunnel
    FWD_DIRECT = 4,      // direct (any other value too)
};

// CONNECTION_T::auth_scheme -- scheme of the last (Proxy-)Authorization header.
enum : int {
    AUTH_BASIC = 0,
    AUTH_NTLM = 1,
    AUTH_NEGOTIATE = 2,
};

// Cache object flags (flag_get/flag_set of the cache store).
enum : int {
    CACHE_WRITING = 0x1,      // the object is being written
    CACHE_INVALID = 0x2,      // the object may not be served (refused by the caching rules)
    CACHE_EXPIRED = 0x4,      // the object is past its freshness
    CACHE_VALIDATE = 0x8,     // the object must be revalidated before it is served
    CACHE_PREFETCHED = 0x10,  // the object was fetched by the prefetcher
    CACHE_VIOLATION = 0x20,   // the object was stored against the origin's directives
    CACHE_OFFLINE = 0x40,     // open for offline use: serve whatever is stored
    CACHE_DISK = 0x80,        // the object lives on disk
    CACHE_MEM = 0x100,        // the object lives in memory
    CACHE_CLEAN = 0x400,      // a virus scanner found the body clean: hits are not scanned again
    CACHE_BUFFERWAIT = 0x800, // the download goes on without its client (buffer wait passed)
    CACHE_DISCARD = 0x1000,   // temporary object of a buffered download: served 60 s, not journaled
    CACHE_FORCE = 0x2000,     // store even what the rules would not
    CACHE_UNSYNCED = 0x4000,  // committed, its file not yet known to be flushed to the disk
};

// FProt::options -- the "fprotoptions" select list of the F-Prot scanner entries.
enum : uint32_t {
    FPROT_OPT_ARCHIVE = 0x1,    // look into archives, archive_depth deep
    FPROT_OPT_PACKED = 0x2,     // unpack packed programs
    FPROT_OPT_AI = 0x4,         // heuristic analysis
    FPROT_OPT_NOHEUR = 0x8,     // no heuristics
    FPROT_OPT_NOMACRO = 0x10,   // no macro scanning
    FPROT_OPT_ONLYMACRO = 0x20, // only macro scanning
};

// Header rule `direction` of the header filter -- the headers a rule edits.
enum : uint32_t {
    HD_REQUEST = 0x1,  // request headers, on their way from the client
    HD_RESPONSE = 0x2, // response headers, on their way from the server
};

// Cookie rule `direction` of the cookie filter (an index, not bits).
enum : int {
    CD_INCOMING = 0, // Set-Cookie fields of responses
    CD_OUTGOING = 1, // Cookie fields of requests
    CD_BOTH = 2,     // either
};
