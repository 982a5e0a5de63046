#include "core/processors.h"

Processors processors;
Hooks hooks;
Protocols protocols;

int Processors::Add(processor_fn function, Stage stage, const char* name,
                    bool (*acts)(CONNECTION_T* connection)) {
    for (const Entry& e : list)
        if (e.function == function) return 0;
    list.push_back({function, stage, name ? name : "", acts});
    return 1;
}

int Processors::Execute(Stage stage, CONNECTION_T* connection, Filebuf* body) const {
    const bool stop = stage_stops_at_first(stage);
    int result = 0;
    for (const Entry& e : list) {
        if (e.stage != stage) continue;
        result = e.function(connection, body);
        if (stop && result == 1) break;
    }
    return result;
}

bool Processors::Has(Stage stage) const {
    for (const Entry& e : list)
        if (e.stage == stage) return true;
    return false;
}

bool Processors::Acts(Stage stage, CONNECTION_T* connection) const {
    for (const Entry& e : list)
        if (e.stage == stage && (!e.acts || e.acts(connection))) return true;
    return false;
}

std::vector<std::string> Processors::Names(Stage stage) const {
    std::vector<std::string> names;
    for (const Entry& e : list)
        if (e.stage == stage) names.push_back(e.name);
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
