#include "core/processors.h"

Processors processors;
Hooks hooks;
Protocols protocols;

int Processors::Add(processor_fn function, Stage stage, const char* name,
                    bool (*acts)(CONNECTION_T* connection)) {
    for (const std::vector<Entry>& entries : staged)
        for (const Entry& e : entries)
            if (e.function == function) return 0;
    const size_t i = static_cast<size_t>(stage);
    if (i >= STAGES) return 0;
    staged[i].push_back({function, stage, name ? name : "", acts});
    return 1;
}

int Processors::Execute(Stage stage, CONNECTION_T* connection, Filebuf* body) const {
    const std::vector<Entry>* entries = of(stage);
    if (!entries) return 0;
    const bool stop = stage_stops_at_first(stage);
    int result = 0;
    for (const Entry& e : *entries) {
        result = e.function(connection, body);
        if (stop && result == 1) break;
    }
    return result;
}

bool Processors::Has(Stage stage) const {
    const std::vector<Entry>* entries = of(stage);
    return entries && !entries->empty();
}

bool Processors::Acts(Stage stage, CONNECTION_T* connection) const {
    const std::vector<Entry>* entries = of(stage);
    if (!entries) return false;
    for (const Entry& e : *entries)
        if (!e.acts || e.acts(connection)) return true;
    return false;
}

std::vector<std::string> Processors::Names(Stage stage) const {
    std::vector<std::string> names;
    if (const std::vector<Entry>* entries = of(stage))
        for (const Entry& e : *entries)
            names.push_back(e.name);
    return names;
}

int Hooks::Add(hook_fn function, int key) {
    for (const Entry& e : list)
        if (e.function == function) return 0;
    list.push_back({function, key});
    return 1;
}

int Hooks::Execute(int key, void* a, void* b) const {
    int result = 0;
    for (const Entry& e : list) {
        if (e.key != key) continue;
        result = e.function(a, b);
        if (result == 1) break;
    }
    return result;
}

int Protocols::Add(protocol_fn function, const char* name) {
    for (const Entry& e : list)
        if (e.function == function) return 0;
    list.push_back({function, name ? name : ""});
    return 1;
}

int Protocols::Execute(const char* name, CONNECTION_T* connection) const {
    if (!name) return -1;
    for (const Entry& e : list)
        if (e.name == name) return e.function(connection);
    return -1;
}

bool Protocols::Has(const char* name) const {
    if (!name) return false;
    for (const Entry& e : list)
        if (e.name == name) return true;
    return false;
}
