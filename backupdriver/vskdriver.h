/*
 * Defines the binary contract between user-space agents and the driver: fixed-layout records, plus
 * 32-bit request codes computed from a command number and a record's size. A caller fills a record
 * and passes it with its code, and the session code reads its start parameters from
 * snap_shot_request. Because the size is part of the code, resizing a record also changes the
 * codes built from it. The assertions at the end compare layouts and codes with literal values, so
 * such a change stops the build instead of silently breaking agents built earlier.
 */
#pragma once
// The control protocol of the vskdriver module: request codes and the records they carry.
// Shared with user-space agents, so it stands alone: no kernel headers. The records are a wire
// format for 64-bit callers; every offset and size is pinned below. Compiles as C (C11 and
// later) and as C++.
#include <assert.h>  // static_assert: a macro in C11 and C17, a keyword in C++
#include <stddef.h>

// Control device.
#define VSK_CTL_NAME "vskdriver"
// Linux leaves majors 120 to 127 to local and experimental use, so this one and the snapshot major
// do not clash with an officially assigned driver, though another local module may claim them.
#define VSK_CTL_MAJOR 120
#define VSK_CTL_MINORS 256
// Snapshot devices vsk1 .. vsk255.
#define VSK_SNAP_MAJOR 121

// What GetVersion reports.
#define VSK_VERSION_MAJOR 4
#define VSK_VERSION_MINOR 6
#define VSK_VERSION_MAINT 530
#define VSK_VERSION_BUILD 209

// Mode bits of snap_shot_request.mode.
#define CHANGE_TRACKING 1
#define SNAPSHOT_TAKEN 2
// start_cow_session fails without this bit. The bits combine by OR, so a session that also tracks
// changes passes 1 | 4 = 5; CHANGE_TRACKING makes new_cow_session attach a tracking session.
#define USER_SPACE_FILE 4

struct snap_shot_request {
  int id;
  // Device numbers of the origin. new_cow_session packs them as (major << 20) + minor, so (8,1)
  // becomes 0x800001; a minor must therefore stay below 1048576 or it would spill into the major.
  int major;
  int minor;
  int mode;
  int active_sessions;
  // The four texts may fill their fields without a terminating zero. Kernel code has to bound its
  // reads by the field size, as copy_text does with strnlen.
  char device_name[256];
  char device_path[4096];
  // Used as a stem: fill_names appends ".cow_vsk" and the session number, so "/data/b" for number
  // 3 becomes "/data/b.cow_vsk3".
  char backing_file[4096];
  char backing_dev[4096];
  // The texts end at offset 12564, so the compiler inserts 4 bytes of padding here to align this
  // field at 12568.
  unsigned long time;
  unsigned long long bfree;
  // start_cow_session measures the session values of these names from one starting point, just
  // before the freeze: get_freez ends once the origin is frozen, froze once it is thawed. If those
  // moments come 0.2 s and 0.5 s after the start, the values are 0.2 and 0.5, not 0.2 and 0.3. The
  // coarse clock advances by ticks, so a very short freeze can read as zero.
  unsigned long sec_get_freez;
  unsigned long nsec_get_freez;
  unsigned long sec_froze;
  unsigned long nsec_froze;
};

struct session_list {
  int id;
  unsigned long time;
  unsigned long long changed_blocks;
  unsigned long block_size;
  unsigned long sec_get_freez;
  unsigned long nsec_get_freez;
  unsigned long sec_froze;
  unsigned long nsec_froze;
  int mode;
  int error;
};

struct session_list_request {
  int size;
  // The entries lie outside the record, in memory this pointer names, so the request code covers
  // only these 16 bytes however long the list is.
  struct session_list* sl;
};

struct get_string {
  int id;
  char string[4096];
};

struct change_record_usr {
  // Sixteen bits cannot hold the 20-bit minors that sessions use: minor 70000 would arrive as
  // 4464. The v2 record widens both numbers to 64 bits.
  unsigned short major;
  unsigned short minor;
  unsigned long long start_sector;
  unsigned long long num_sectors;
};

struct change_record_usr_v2 {
  unsigned long long major;
  unsigned long long minor;
  unsigned long long start_sector;
  unsigned long long num_sectors;
};

struct change_recrod_request {
  int size;
  int tracking;
  int inqueue;
  struct change_record_usr* cru;
};

struct change_recrod_request_v2 {
  int size;
  int tracking;
  int inqueue;
  // Array elements here are 32 bytes apart, against 24 in the first version, so the two requests
  // cannot share a buffer format.
  struct change_record_usr_v2* cru;
};

struct version_info {
  unsigned long long major;
  unsigned long long minor;
  unsigned long long maint;
  unsigned long long build;
};

struct set_cow_file {
  int id;
  int fd;
  char backing_file[4096];
};

struct qv_thread_info {
  int id;
  int session_id;
  int file_fd;
  int buffer_size;
  unsigned long user_addr;
};

// Request codes use the usual ioctl number layout: command number in bits 0-7, type in 8-15,
// declared size in 16-29, direction in 30-31. Every command is declared in the write direction,
// also those that return data.
#define VSK_IOC_NRSHIFT 0
#define VSK_IOC_TYPESHIFT 8
#define VSK_IOC_SIZESHIFT 16
#define VSK_IOC_DIRSHIFT 30
// Fourteen bits hold sizes up to 16383. A larger record would have its upper size bits masked off
// without any warning; snap_shot_request, at 12616 bytes, still fits.
#define VSK_IOC_SIZEMASK 0x3FFFU
#define VSK_IOC_WRITE 1U
#define VSK_IOC_MAGIC '*'

#define VSK_IOC(dir, type, nr, size)                                               \
  ((unsigned int)(((dir) << VSK_IOC_DIRSHIFT) |                                    \
                  (((unsigned int)(size)&VSK_IOC_SIZEMASK) << VSK_IOC_SIZESHIFT) | \
                  ((unsigned int)(type) << VSK_IOC_TYPESHIFT) |                    \
                  ((unsigned int)(nr) << VSK_IOC_NRSHIFT)))
#define VSK_IOW(nr, type) VSK_IOC(VSK_IOC_WRITE, VSK_IOC_MAGIC, (nr), sizeof(type))

#define VSK_IOC_NR(code) (((code) >> VSK_IOC_NRSHIFT) & 0xFFU)
// Recovers the declared size: 0x71482A16 >> 16 is 0x7148, and the mask strips the direction bit to
// leave 0x3148, or 12616.
#define VSK_IOC_SIZE(code) (((code) >> VSK_IOC_SIZESHIFT) & VSK_IOC_SIZEMASK)

#define IOCTL_START_VSK VSK_IOW(0x15, struct snap_shot_request)  // retired
#define IOCTL_STOP_VSK VSK_IOW(0x16, struct snap_shot_request)
// The declared size is one 72-byte entry while 16 entries move, 1152 bytes, so the size in the
// code must not be used as the copy length.
#define IOCTL_GET_VSK_LIST VSK_IOW(0x17, struct session_list)  // moves 16 entries
#define IOCTL_GET_VSK_DEV VSK_IOW(0x19, struct snap_shot_request)
#define IOCTL_GET_DEV_PATH VSK_IOW(0x1A, struct get_string)
#define IOCTL_GET_BACKING_FILE VSK_IOW(0x1B, struct get_string)
#define IOCTL_GET_SESSION_ERROR VSK_IOW(0x1C, struct get_string)
#define IOCTL_GET_CHANGED_RECORDS VSK_IOW(0x1D, struct change_recrod_request)
#define IOCTL_UNBLOCK_CHANGE_RECORDS VSK_IOW(0x1E, int)
#define IOCTL_LIST_LOCKS VSK_IOW(0x1F, int)
// Declared with a pointer type, so the code carries 8 rather than the 32 bytes of the record.
#define IOCTL_GET_VERSION VSK_IOW(0x20, struct version_info*)  // writes a whole version_info
#define IOCTL_GET_VSK_LIST2 VSK_IOW(0x21, struct session_list_request)
#define IOCTL_GET_VSK_LIST_COUNT VSK_IOW(0x22, int)
#define IOCTL_UNLOAD VSK_IOW(0x23, int)
#define IOCTL_ERROR_CTS VSK_IOW(0x24, int)
#define IOCTL_SET_COW_FILE VSK_IOW(0x25, struct set_cow_file)
#define IOCTL_START_VSK2 VSK_IOW(0x26, struct snap_shot_request)
#define IOCTL_RUN_IO_THREAD VSK_IOW(0x27, struct qv_thread_info)
#define IOCTL_THREAD_WAIT_TIMEOUT VSK_IOW(0x28, struct snap_shot_request)
#define IOCTL_NO_THREAD_SHUTDOWN VSK_IOW(0x29, struct snap_shot_request)
// Both versions of this request are 24 bytes, so only the command number, 0x1D or 0x2A, tells them
// apart.
#define IOCTL_GET_CHANGED_RECORDS_V2 VSK_IOW(0x2A, struct change_recrod_request_v2)

// Entries of the GetVSKList reply.
#define VSK_LIST_ENTRIES 16

// The wire format, pinned.
#define VSK_FIELD_AT(rec, field, off, size)                                       \
  static_assert(offsetof(struct rec, field) == (off), #rec "." #field " offset"); \
  static_assert(sizeof(((struct rec*)0)->field) == (size), #rec "." #field " size")

// Offsets alone would miss a field that grows into padding: widening session_list.id to 8 bytes
// leaves time at offset 8, and only the size check fails. A build with 4-byte long or pointers
// fails here too.
static_assert(sizeof(struct snap_shot_request) == 12616, "snap_shot_request size");
VSK_FIELD_AT(snap_shot_request, id, 0, 4);
VSK_FIELD_AT(snap_shot_request, major, 4, 4);
VSK_FIELD_AT(snap_shot_request, minor, 8, 4);
VSK_FIELD_AT(snap_shot_request, mode, 12, 4);
VSK_FIELD_AT(snap_shot_request, active_sessions, 16, 4);
VSK_FIELD_AT(snap_shot_request, device_name, 20, 256);
VSK_FIELD_AT(snap_shot_request, device_path, 276, 4096);
VSK_FIELD_AT(snap_shot_request, backing_file, 4372, 4096);
VSK_FIELD_AT(snap_shot_request, backing_dev, 8468, 4096);
VSK_FIELD_AT(snap_shot_request, time, 12568, 8);
VSK_FIELD_AT(snap_shot_request, bfree, 12576, 8);
VSK_FIELD_AT(snap_shot_request, sec_get_freez, 12584, 8);
VSK_FIELD_AT(snap_shot_request, nsec_get_freez, 12592, 8);
VSK_FIELD_AT(snap_shot_request, sec_froze, 12600, 8);
VSK_FIELD_AT(snap_shot_request, nsec_froze, 12608, 8);

static_assert(sizeof(struct session_list) == 72, "session_list size");
VSK_FIELD_AT(session_list, id, 0, 4);
VSK_FIELD_AT(session_list, time, 8, 8);
VSK_FIELD_AT(session_list, changed_blocks, 16, 8);
VSK_FIELD_AT(session_list, block_size, 24, 8);
VSK_FIELD_AT(session_list, sec_get_freez, 32, 8);
VSK_FIELD_AT(session_list, nsec_get_freez, 40, 8);
VSK_FIELD_AT(session_list, sec_froze, 48, 8);
VSK_FIELD_AT(session_list, nsec_froze, 56, 8);
VSK_FIELD_AT(session_list, mode, 64, 4);
VSK_FIELD_AT(session_list, error, 68, 4);

static_assert(sizeof(struct session_list_request) == 16, "session_list_request size");
VSK_FIELD_AT(session_list_request, size, 0, 4);
VSK_FIELD_AT(session_list_request, sl, 8, 8);

static_assert(sizeof(struct get_string) == 4100, "get_string size");
VSK_FIELD_AT(get_string, id, 0, 4);
VSK_FIELD_AT(get_string, string, 4, 4096);

static_assert(sizeof(struct change_recrod_request) == 24, "change_recrod_request size");
VSK_FIELD_AT(change_recrod_request, size, 0, 4);
VSK_FIELD_AT(change_recrod_request, tracking, 4, 4);
VSK_FIELD_AT(change_recrod_request, inqueue, 8, 4);
VSK_FIELD_AT(change_recrod_request, cru, 16, 8);

static_assert(sizeof(struct change_recrod_request_v2) == 24, "change_recrod_request_v2 size");
VSK_FIELD_AT(change_recrod_request_v2, size, 0, 4);
VSK_FIELD_AT(change_recrod_request_v2, tracking, 4, 4);
VSK_FIELD_AT(change_recrod_request_v2, inqueue, 8, 4);
VSK_FIELD_AT(change_recrod_request_v2, cru, 16, 8);

static_assert(sizeof(struct change_record_usr) == 24, "change_record_usr size");
VSK_FIELD_AT(change_record_usr, major, 0, 2);
VSK_FIELD_AT(change_record_usr, minor, 2, 2);
VSK_FIELD_AT(change_record_usr, start_sector, 8, 8);
VSK_FIELD_AT(change_record_usr, num_sectors, 16, 8);

static_assert(sizeof(struct change_record_usr_v2) == 32, "change_record_usr_v2 size");
VSK_FIELD_AT(change_record_usr_v2, major, 0, 8);
VSK_FIELD_AT(change_record_usr_v2, minor, 8, 8);
VSK_FIELD_AT(change_record_usr_v2, start_sector, 16, 8);
VSK_FIELD_AT(change_record_usr_v2, num_sectors, 24, 8);

static_assert(sizeof(struct version_info) == 32, "version_info size");
VSK_FIELD_AT(version_info, major, 0, 8);
VSK_FIELD_AT(version_info, minor, 8, 8);
VSK_FIELD_AT(version_info, maint, 16, 8);
VSK_FIELD_AT(version_info, build, 24, 8);

static_assert(sizeof(struct set_cow_file) == 4104, "set_cow_file size");
VSK_FIELD_AT(set_cow_file, id, 0, 4);
VSK_FIELD_AT(set_cow_file, fd, 4, 4);
VSK_FIELD_AT(set_cow_file, backing_file, 8, 4096);

static_assert(sizeof(struct qv_thread_info) == 24, "qv_thread_info size");
VSK_FIELD_AT(qv_thread_info, id, 0, 4);
VSK_FIELD_AT(qv_thread_info, session_id, 4, 4);
VSK_FIELD_AT(qv_thread_info, file_fd, 8, 4);
VSK_FIELD_AT(qv_thread_info, buffer_size, 12, 4);
VSK_FIELD_AT(qv_thread_info, user_addr, 16, 8);

// Worked through: direction 1 << 30 gives 0x40000000, size 12616 is 0x3148 and adds 0x31480000,
// type '*' is 0x2A and adds 0x2A00, and the command number adds 0x15. The retired code stays
// pinned, which keeps its number from being quietly reused.
static_assert(IOCTL_START_VSK == 0x71482A15U, "StartVSK code");
static_assert(IOCTL_STOP_VSK == 0x71482A16U, "StopVSK code");
static_assert(IOCTL_GET_VSK_LIST == 0x40482A17U, "GetVSKList code");
static_assert(IOCTL_GET_VSK_DEV == 0x71482A19U, "GetVSKDev code");
static_assert(IOCTL_GET_DEV_PATH == 0x50042A1AU, "GetDevPath code");
static_assert(IOCTL_GET_BACKING_FILE == 0x50042A1BU, "GetBackingFile code");
static_assert(IOCTL_GET_SESSION_ERROR == 0x50042A1CU, "GetSessionError code");
static_assert(IOCTL_GET_CHANGED_RECORDS == 0x40182A1DU, "GetChangedRecords code");
static_assert(IOCTL_UNBLOCK_CHANGE_RECORDS == 0x40042A1EU, "UnblockChangeRecords code");
static_assert(IOCTL_LIST_LOCKS == 0x40042A1FU, "ListLocks code");
static_assert(IOCTL_GET_VERSION == 0x40082A20U, "GetVersion code");
static_assert(IOCTL_GET_VSK_LIST2 == 0x40102A21U, "GetVSKList2 code");
static_assert(IOCTL_GET_VSK_LIST_COUNT == 0x40042A22U, "GetVSKListCount code");
static_assert(IOCTL_UNLOAD == 0x40042A23U, "Unload code");
static_assert(IOCTL_ERROR_CTS == 0x40042A24U, "ErrorCTS code");
static_assert(IOCTL_SET_COW_FILE == 0x50082A25U, "SetCowFile code");
static_assert(IOCTL_START_VSK2 == 0x71482A26U, "StartVSK2 code");
static_assert(IOCTL_RUN_IO_THREAD == 0x40182A27U, "RunIOThread code");
static_assert(IOCTL_THREAD_WAIT_TIMEOUT == 0x71482A28U, "ThreadWaitTimeout code");
static_assert(IOCTL_NO_THREAD_SHUTDOWN == 0x71482A29U, "NoThreadShutdown code");
static_assert(IOCTL_GET_CHANGED_RECORDS_V2 == 0x40182A2AU, "GetChangedRecordsV2 code");

#undef VSK_FIELD_AT
