// Per-request statistics: each call counts in the process-wide statistics
// and, when the connection was admitted by an access entry, in that entry's
// set too.
#pragma once

struct CONNECTION_T;

void statincr_httprequests(CONNECTION_T* conn);
void statincr_ftprequests(CONNECTION_T* conn);
void statincr_connectrequests(CONNECTION_T* conn);
void statincr_cachehit(CONNECTION_T* conn);
// Takes back a hit counted before a failed revalidation.
void statdecr_cachehit(CONNECTION_T* conn);
void statincr_cachemiss(CONNECTION_T* conn);
void statincr_cacherefreshhit(CONNECTION_T* conn);
void statincr_cacherefreshmiss(CONNECTION_T* conn);
// Count the request's host, the response's MIME type and the client's
// address, adding a counter named after them when the group has none.
void statincr_hosts(CONNECTION_T* conn);
void statincr_mimes(CONNECTION_T* conn);
void statincr_ipaddresses(CONNECTION_T* conn);
// Counts the connection's identity in the process-wide "users" group.
void statincr_users(CONNECTION_T* conn);
