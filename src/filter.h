// URL filter.
#pragma once

struct CONNECTION_T;

class FilterSection {
  public:
    // Answers the "filter" URL command with the rule that would block the
    // request. Returns whether a page was sent; no rules yet: none.
    bool check_show(CONNECTION_T* connection);
};

extern FilterSection* filter_section; // null until configured
