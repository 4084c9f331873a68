#pragma once
// Buffered backing-file access. The worker moves data between a request's pages and a staging
// buffer in the agent's memory by user copies, and between the staging buffer and the backing
// file by the file's own operations, with the buffer's user address as their data buffer.
//
// Everything here runs in the session's worker thread only, in the agent's process: the
// buffers' addresses are addresses of that process. Nothing takes a lock; all of it may sleep.
#include <linux/bvec.h>
#include <linux/compiler.h>
#include <linux/fs.h>
#include <linux/types.h>

// A staging buffer. The held window: the `pos` bytes from `addr` mirror the file bytes at
// file_pos - pos .. file_pos - 1. pos 0: nothing held.
struct user_buffer {
  unsigned long addr;  // user address in the agent's process
  int size;            // capacity in bytes
  int pos;             // bytes held
  int used;            // set by every buffered write, cleared by a resetting flush; not read
  int dirty;           // the held bytes include data the file does not have yet
  loff_t file_pos;     // file offset one past the last held byte
};

// One segment: `rw` 1 writes it to the file at `pos` through `ub`, 0 reads it from there. Its
// length when done, 0 on any failure (after a message).
ssize_t bvec_to_file_f_op(int rw, struct file* file, struct user_buffer* ub, struct bio_vec* bvec,
                          loff_t pos);
// Its length; 0 when the copy into the agent's memory failed; -1 when a flush failed.
ssize_t bvec_buffered_write(struct file* file, struct user_buffer* ub, struct bio_vec* bvec,
                            loff_t pos);
// Its length; 0 when the copy out of the agent's memory failed or the data could not be had;
// -1 when a refill failed.
ssize_t bvec_buffered_read(struct file* file, struct user_buffer* ub, struct bio_vec* bvec,
                           loff_t pos);
// Refills the buffer from `pos`, reading up to its capacity and accepting no fewer than `size`
// bytes (a dirty window is flushed first). Bytes now held, or -1.
ssize_t populate_ub(struct file* file, struct user_buffer* ub, loff_t pos, int size);
// Writes a dirty window out; `reset` empties the buffer afterwards. Bytes written, 0 when there
// was nothing to write, -1 on failure (the data is dropped either way: dirty is cleared).
ssize_t flush_ub(struct file* file, struct user_buffer* ub, int reset);
// One file operation: `rw` nonzero writes `s` bytes from the user address `m_buf` at `pos`, 0
// reads them into it. `s` when all moved, the count when it is at least `need`, else 0 after a
// message.
ssize_t buf_to_file_f_op(int rw, struct file* file, void __user* m_buf, loff_t pos, ssize_t s,
                         ssize_t need);
// The file's vectored operations over one user segment; *ppos advances when the result is
// positive.
ssize_t read_iter(struct file* file, char __user* buf, size_t len, loff_t* ppos);
ssize_t write_iter(struct file* file, const char __user* buf, size_t len, loff_t* ppos);
// Drops the worker's file reference; null is ignored.
void kernel_close_file(struct file* file);

// Window tests for keeping the two buffers coherent.
// 1 when [pos, pos + len) lies wholly inside the held window.
int ub_holds(const struct user_buffer* ub, loff_t pos, loff_t len);
// 1 when [pos, pos + len) shares a byte with the held window.
int ub_overlaps(const struct user_buffer* ub, loff_t pos, loff_t len);
// Forgets the held window of a clean buffer.
void ub_drop_window(struct user_buffer* ub);
