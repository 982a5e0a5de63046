// Redirection rules.
#pragma once

struct CONNECTION_T;

class RedirectSection {
  public:
    // 1 when a redirect was sent to the client, else 0. No rules yet: 0.
    int redirect_do(CONNECTION_T* connection, int response_mode);
};

extern RedirectSection* redirect_section; // null until configured
