/*
 * Gathers the basic kernel headers and adds small arithmetic, array and pointer helpers, such as
 * the container_of behind list_entry.
 */
#pragma once
#include <linux/bug.h>
#include <linux/compiler.h>
#include <linux/errno.h>
#include_next <linux/kernel.h>
#include <linux/preempt.h>
#include <linux/printk.h>
#include <linux/types.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// The configured maximum number of processors of the target kernel.
#define NR_CPUS 8192
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define container_of(ptr, type, member) ((type*)((char*)(ptr)-offsetof(type, member)))
#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))
// Works only when a is a power of two: ALIGN(5, 4) is 8 & ~3, so 8.
#define ALIGN(x, a) (((x) + ((a)-1)) & ~((decltype(x))(a)-1))
#define U64_MAX ((u64)~0ULL)
#include <climits>

template <typename A, typename B>
constexpr auto min(A a, B b) {
  return a < b ? a : b;
}
template <typename A, typename B>
constexpr auto max(A a, B b) {
  return a > b ? a : b;
}
// Whichever argument is chosen is evaluated twice, so neither may have side effects.
#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))
