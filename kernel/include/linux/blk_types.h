#pragma once
// Block request types: struct bio, its status and operation codes, the request cookie.
#include <linux/atomic.h>
#include <linux/bvec.h>
#include <linux/types.h>

struct bio;
struct bio_set;
struct gendisk;
struct block_device;

typedef u8 blk_status_t;
#define BLK_STS_OK ((blk_status_t)0)
#define BLK_STS_NOTSUPP ((blk_status_t)1)
#define BLK_STS_TIMEOUT ((blk_status_t)2)
#define BLK_STS_NOSPC ((blk_status_t)3)
#define BLK_STS_TRANSPORT ((blk_status_t)4)
#define BLK_STS_TARGET ((blk_status_t)5)
#define BLK_STS_NEXUS ((blk_status_t)6)
#define BLK_STS_MEDIUM ((blk_status_t)7)
#define BLK_STS_PROTECTION ((blk_status_t)8)
#define BLK_STS_RESOURCE ((blk_status_t)9)
#define BLK_STS_IOERR ((blk_status_t)10)
#define BLK_STS_AGAIN ((blk_status_t)12)

// The negative error number a status stands for (0 for BLK_STS_OK), and back.
int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int errno_value);

// Request cookie returned by request functions; all ones when there is none.
typedef unsigned int blk_qc_t;
#define BLK_QC_T_NONE (-1U)

typedef void(bio_end_io_t)(struct bio*);

// Operation in the low REQ_OP_BITS of bi_opf; flags above. Bit 0 set means data is written.
#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1u << REQ_OP_BITS) - 1)
enum req_opf {
  REQ_OP_READ = 0,
  REQ_OP_WRITE = 1,
  REQ_OP_FLUSH = 2,
  REQ_OP_DISCARD = 3,
  REQ_OP_SECURE_ERASE = 5,
  REQ_OP_WRITE_SAME = 7,
  REQ_OP_WRITE_ZEROES = 9,
};

#define REQ_FAILFAST_DEV (1u << 8)
#define REQ_SYNC (1u << 11)
#define REQ_META (1u << 12)
#define REQ_PRIO (1u << 13)
#define REQ_NOMERGE (1u << 14)
#define REQ_IDLE (1u << 15)
#define REQ_FUA (1u << 17)
#define REQ_PREFLUSH (1u << 18)
#define REQ_RAHEAD (1u << 19)
#define REQ_BACKGROUND (1u << 20)
#define REQ_NOWAIT (1u << 21)

#define READ 0
#define WRITE 1

inline bool op_is_write(unsigned int op) {
  return (op & 1) != 0;
}
inline bool op_is_flush(unsigned int op) {
  return (op & (REQ_FUA | REQ_PREFLUSH)) != 0;
}

// bi_flags bits.
#define BIO_CLONED 2  // shares another bio's bio_vec array
#define BIO_QUIET 5   // do not log I/O errors
#define BIO_CHAIN 7   // __bi_remaining counts chained completions

struct bio {
  struct bio* bi_next;  // queue link
  struct gendisk* bi_disk;
  unsigned int bi_opf;  // operation and flags
  unsigned short bi_flags;
  unsigned short bi_ioprio;
  blk_status_t bi_status;
  u8 bi_partno;
  atomic_t __bi_remaining;  // completions still owed before bi_end_io runs (BIO_CHAIN)
  struct bvec_iter bi_iter;
  bio_end_io_t* bi_end_io;
  void* bi_private;
  unsigned short bi_vcnt;      // bio_vecs in use
  unsigned short bi_max_vecs;  // bio_vecs the array holds
  atomic_t __bi_cnt;           // references; the bio is freed when they drop to 0
  struct bio_vec* bi_io_vec;
  struct bio_set* bi_pool;
};

inline unsigned int bio_op(const struct bio* bio) {
  return bio->bi_opf & REQ_OP_MASK;
}
inline void bio_set_op_attrs(struct bio* bio, unsigned op, unsigned flags) {
  bio->bi_opf = op | flags;
}
// Flag updates are atomic: a chained parent's flags are set by its submitter while its pieces
// complete on other threads.
inline bool bio_flagged(const struct bio* bio, unsigned bit) {
  return (__atomic_load_n(&bio->bi_flags, __ATOMIC_SEQ_CST) & (1u << bit)) != 0;
}
inline void bio_set_flag(struct bio* bio, unsigned bit) {
  __atomic_fetch_or(&bio->bi_flags, (unsigned short)(1u << bit), __ATOMIC_SEQ_CST);
}
inline void bio_clear_flag(struct bio* bio, unsigned bit) {
  __atomic_fetch_and(&bio->bi_flags, (unsigned short)~(1u << bit), __ATOMIC_SEQ_CST);
}
