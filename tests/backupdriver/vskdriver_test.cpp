// The agent header: its request codes against the host's own ioctl number layout (the record
// layouts are pinned by the header's own static_asserts).
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <set>

#include <backupdriver/vskdriver.h>

namespace {

// One request under test. The number stands apart from both codes because a wrong number used
// alike in the header and in the _IOW column would still make the two codes compare equal.
struct code_case {
  const char* command;
  unsigned int code;
  unsigned int host_code;  // the same command built with the host's _IOW
  unsigned int nr;
};

// A code packs direction, argument size, type and number. On x86, UnblockChangeRecords with its
// 4-byte int is 1<<30 | 4<<16 | 0x2A<<8 | 0x1E, or 0x40042A1E. The size is part of the code, so
// resizing an argument struct changes the request number an agent sends. GetVersion names a
// pointer type, so its size field holds the size of a pointer, not of the struct.
const code_case kCodes[] = {
    {"StartVSK", IOCTL_START_VSK, _IOW('*', 0x15, struct snap_shot_request), 0x15},
    {"StopVSK", IOCTL_STOP_VSK, _IOW('*', 0x16, struct snap_shot_request), 0x16},
    {"GetVSKList", IOCTL_GET_VSK_LIST, _IOW('*', 0x17, struct session_list), 0x17},
    {"GetVSKDev", IOCTL_GET_VSK_DEV, _IOW('*', 0x19, struct snap_shot_request), 0x19},
    {"GetDevPath", IOCTL_GET_DEV_PATH, _IOW('*', 0x1A, struct get_string), 0x1A},
    {"GetBackingFile", IOCTL_GET_BACKING_FILE, _IOW('*', 0x1B, struct get_string), 0x1B},
    {"GetSessionError", IOCTL_GET_SESSION_ERROR, _IOW('*', 0x1C, struct get_string), 0x1C},
    {"GetChangedRecords", IOCTL_GET_CHANGED_RECORDS, _IOW('*', 0x1D, struct change_recrod_request),
     0x1D},
    {"UnblockChangeRecords", IOCTL_UNBLOCK_CHANGE_RECORDS, _IOW('*', 0x1E, int), 0x1E},
    {"ListLocks", IOCTL_LIST_LOCKS, _IOW('*', 0x1F, int), 0x1F},
    {"GetVersion", IOCTL_GET_VERSION, _IOW('*', 0x20, struct version_info*), 0x20},
    {"GetVSKList2", IOCTL_GET_VSK_LIST2, _IOW('*', 0x21, struct session_list_request), 0x21},
    {"GetVSKListCount", IOCTL_GET_VSK_LIST_COUNT, _IOW('*', 0x22, int), 0x22},
    {"Unload", IOCTL_UNLOAD, _IOW('*', 0x23, int), 0x23},
    {"ErrorCTS", IOCTL_ERROR_CTS, _IOW('*', 0x24, int), 0x24},
    {"SetCowFile", IOCTL_SET_COW_FILE, _IOW('*', 0x25, struct set_cow_file), 0x25},
    {"StartVSK2", IOCTL_START_VSK2, _IOW('*', 0x26, struct snap_shot_request), 0x26},
    {"RunIOThread", IOCTL_RUN_IO_THREAD, _IOW('*', 0x27, struct qv_thread_info), 0x27},
    {"ThreadWaitTimeout", IOCTL_THREAD_WAIT_TIMEOUT, _IOW('*', 0x28, struct snap_shot_request),
     0x28},
    {"NoThreadShutdown", IOCTL_NO_THREAD_SHUTDOWN, _IOW('*', 0x29, struct snap_shot_request), 0x29},
    {"GetChangedRecordsV2", IOCTL_GET_CHANGED_RECORDS_V2,
     _IOW('*', 0x2A, struct change_recrod_request_v2), 0x2A},
};

TEST(VskDriverHeader, CodesFollowTheHostIoctlLayout) {
  std::set<unsigned int> codes, numbers;
  for (const auto& c : kCodes) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.code, c.host_code);
    EXPECT_EQ(_IOC_DIR(c.code), unsigned(_IOC_WRITE));
    EXPECT_EQ(_IOC_TYPE(c.code), unsigned('*'));
    EXPECT_EQ(_IOC_NR(c.code), c.nr);
    // The header's own decoders have to give the same fields as the host's macros.
    EXPECT_EQ(VSK_IOC_NR(c.code), c.nr);
    EXPECT_EQ(VSK_IOC_SIZE(c.code), _IOC_SIZE(c.code));
    codes.insert(c.code);
    numbers.insert(c.nr);
  }
  // Sets drop duplicates, so 21 in both means that no two rows share a code or a number.
  EXPECT_EQ(codes.size(), 21u);
  EXPECT_EQ(numbers.size(), 21u);
  // 0x15 to 0x2A spans 22 numbers; 0x18 is the one left out, which gives the 21 above.
  EXPECT_EQ(numbers.count(0x18), 0u);
}

}  // namespace
