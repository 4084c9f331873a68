#pragma once
// Poll masks and the poll table a file's poll operation receives. The stand-in's poll asks the
// file once and never waits, so the table is always null.
#include <poll.h>

typedef unsigned int __poll_t;
typedef struct poll_table_struct poll_table;
#define EPOLLIN ((__poll_t)POLLIN)
#define EPOLLOUT ((__poll_t)POLLOUT)
#define EPOLLERR ((__poll_t)POLLERR)
#define EPOLLHUP ((__poll_t)POLLHUP)
#define EPOLLRDNORM ((__poll_t)POLLRDNORM)
#define EPOLLWRNORM ((__poll_t)POLLWRNORM)
#define DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)
