/* The agent's side of the control protocol, as a C agent builds it: the header alone, its layout
 * checks included. Compiled (not run) by the header tests. */
#include <backupdriver/vskdriver.h>

static const unsigned int changed_records_codes[] = {IOCTL_GET_CHANGED_RECORDS,
                                                     IOCTL_GET_CHANGED_RECORDS_V2};

int vsk_request_changes(struct change_recrod_request_v2* crr, struct change_record_usr_v2* cru,
                        int size);

int vsk_request_changes(struct change_recrod_request_v2* crr, struct change_record_usr_v2* cru,
                        int size) {
  struct change_recrod_request_v2 request = {0, 0, 0, NULL};
  request.size = size;
  request.cru = cru;
  *crr = request;
  return (int)VSK_IOC_SIZE(changed_records_codes[1]) == (int)sizeof(request) &&
         VSK_IOC_NR(IOCTL_GET_VERSION) == 0x20;
}
