// The three extension registries that policy, filter and scanning sections
// fill while start-up constructs them, and the named stages of a request at
// which processors run.
//
// Registering (in a section's constructor):
//
//     processors.Add(filter_reqcheck, Stage::RequestCheck, "url filter"); // int fn(CONNECTION_T*,
//     Filebuf*) hooks.Add(clamav_init, HOOK_CONFIG);                                  // int
//     fn(void*, void*) protocols.Add(gopher_handler, "gopher");                              // int
//     fn(CONNECTION_T*)
//
// A processor returns 1 when it has answered the request itself (refused
// it, sent a page or a challenge, or blocked the content), else 0.
#pragma once
#include <string>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Where in a request a processor runs. The values are the stage numbers the
// statistics and the log have always used.
enum class Stage : int {
    RequestCheck = 0,      // request check before the cache lookup (body null); stops at 1
    RequestBody = 1,       // request modification with the request body; stops at 1
    ResponseCheck = 2,     // response check with the buffered response body; stops at 1
    ResponseBody = 3,      // response modification; all run
    BufferDecision = 4,    // "buffer this response?" while the body is read (body null); stops at 1
    RequestHeaderText = 5, // request header text before it is parsed again; all run
    ResponseHeaderText = 6, // response header text before it is parsed; all run
    Access = 7,             // access control and authentication; stops at 1
};

// Whether the first processor of the stage that answers 1 ends the stage.
constexpr bool stage_stops_at_first(Stage stage) {
    return stage == Stage::RequestCheck || stage == Stage::RequestBody ||
           stage == Stage::ResponseCheck || stage == Stage::BufferDecision ||
           stage == Stage::Access;
}

// Hook keys.
enum : int {
    HOOK_CONFIG = 0,        // configuration loaded (null arguments)
    HOOK_PRE_RESPONSE = 1,  // before response processing (connection, body)
    HOOK_POST_RESPONSE = 2, // after response processing (connection, body)
    HOOK_OVERSIZED = 3,     // a body a check needs is too large to buffer (connection, null);
                            // 1: refused and answered; a hook that lets it pass sets
                            // CF_UNSCANNED_OK
};

typedef int (*processor_fn)(CONNECTION_T* connection, Filebuf* body);
typedef int (*hook_fn)(void* a, void* b);
typedef int (*protocol_fn)(CONNECTION_T* connection);

// For the two header-text stages the Filebuf wraps the header text: data
// holds the text with its terminating NUL, size is the text length plus one.
// A processor may replace the content; the caller takes the text up to the
// first NUL.
//
// All three registries are filled during start-up and read without locking
// afterwards. Add appends and returns 1, or returns 0 without adding when the
// function is already registered (under any key).
class Processors {
  public:
    // `name` says in logs and pages which filter a processor belongs to.
    // `acts`, when given, says whether the processor would change anything
    // for a connection (see Acts).
    int Add(processor_fn function, Stage stage, const char* name,
            bool (*acts)(CONNECTION_T* connection) = nullptr);
    // Runs the processors of the stage in order; for the stages that stop at
    // the first answer, stops after the first that returns 1. Returns the
    // last result (0 when none ran).
    int Execute(Stage stage, CONNECTION_T* connection, Filebuf* body) const;
    bool Has(Stage stage) const;
    // Whether a processor of the stage may act on the connection: one
    // registered without a test always may.
    bool Acts(Stage stage, CONNECTION_T* connection) const;
    // Names of the processors of a stage, in running order.
    std::vector<std::string> Names(Stage stage) const;
    // Empties the registry (tests only).
    void Clear() {
        for (std::vector<Entry>& entries : staged)
            entries.clear();
    }

  private:
    struct Entry {
        processor_fn function;
        Stage stage;
        std::string name;
        bool (*acts)(CONNECTION_T* connection);
    };
    static constexpr size_t STAGES = 8; // Stage values are 0 to 7
    // The processors of each stage in registration order: a stage's run
    // passes over its own only.
    std::vector<Entry> staged[STAGES];
    const std::vector<Entry>* of(Stage stage) const {
        const size_t i = static_cast<size_t>(stage);
        return i < STAGES ? &staged[i] : nullptr;
    }
};

class Hooks {
  public:
    int Add(hook_fn function, int key);
    // Runs the hooks of the key in order, stopping after the first that
    // returns 1. Returns the last result (0 when none ran).
    int Execute(int key, void* a, void* b) const;
    void Clear() { list.clear(); }

  private:
    struct Entry {
        hook_fn function;
        int key;
    };
    std::vector<Entry> list;
};

class Protocols {
  public:
    int Add(protocol_fn function, const char* name);
    // Calls the first handler whose name equals the scheme exactly and
    // returns its result; -1 when no handler has the name.
    int Execute(const char* name, CONNECTION_T* connection) const;
    bool Has(const char* name) const;
    void Clear() { list.clear(); }

  private:
    struct Entry {
        protocol_fn function;
        std::string name;
    };
    std::vector<Entry> list;
};

extern Processors processors;
extern Hooks hooks;
extern Protocols protocols;
