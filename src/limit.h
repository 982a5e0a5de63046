// Transfer limits.
#pragma once

struct CONNECTION_T;

class LimitSection {
  public:
    // True when the request was refused (page sent, log record filled).
    // No rules yet: never.
    bool check_and_block(CONNECTION_T* connection);
};

extern LimitSection* limit_section; // null until configured
