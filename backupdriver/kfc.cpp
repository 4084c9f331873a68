/*
 * Moves request segments to and from the backing file through a staging window, so that
 * neighbouring segments can share one file operation. Writes gather in the window until it is full
 * or a segment does not fit; reads are answered from it or refill it from the wanted offset.
 * flush_ub and populate_ub reach the file through buf_to_file_f_op. pos and file_pos must change
 * together, because the window's start is computed as file_pos - pos.
 */
#include "kfc.h"

#include <linux/mm.h>
#include <linux/printk.h>
#include <linux/uaccess.h>
#include <linux/uio.h>

#include "vsk_log.h"

int ub_holds(const struct user_buffer* ub, loff_t pos, loff_t len) {
  return ub->pos > 0 && ub->file_pos - ub->pos <= pos && pos + len <= ub->file_pos;
}

// Both ranges are half-open, so touching is no overlap: with pos 4096 and file_pos 12288 the
// window covers 8192 to 12287, and a range starting at 12288 gives 0.
int ub_overlaps(const struct user_buffer* ub, loff_t pos, loff_t len) {
  return ub->pos > 0 && len > 0 && pos < ub->file_pos && ub->file_pos - ub->pos < pos + len;
}

void ub_drop_window(struct user_buffer* ub) {
  ub->pos = 0;
  // Cleared too, because bvec_buffered_write records new bytes only when a segment ends past
  // file_pos: a stale high value would leave a write at a lower offset unrecorded.
  ub->file_pos = 0;
}

// The caller must pass a pos between the window's start and file_pos; file_pos itself is the place
// to append.
static void __user* ub_at(const struct user_buffer* ub, loff_t pos) {
  return (void __user*)(ub->addr + (unsigned long)(pos - (ub->file_pos - ub->pos)));
}

static char* bvec_data(const struct bio_vec* bvec) {
  // page_address gives null for a highmem page without a kernel mapping; both callers test for
  // that before copying.
  char* base = static_cast<char*>(page_address(bvec->bv_page));
  return base ? base + bvec->bv_offset : nullptr;
}

ssize_t bvec_to_file_f_op(int rw, struct file* file, struct user_buffer* ub, struct bio_vec* bvec,
                          loff_t pos) {
  if (rw == 1) {
    ssize_t r = bvec_buffered_write(file, ub, bvec, pos);
    if (r > 0) return r;
    pr_err("%s: ERROR: An error occurred while writing to backing buffer!\n", DRIVER_NAME);
    return 0;
  }
  ssize_t r = bvec_buffered_read(file, ub, bvec, pos);
  if (r > 0) return r;
  pr_err("%s: ERROR: An error occurred while reading from backing buffer!\n", DRIVER_NAME);
  return 0;
}

ssize_t bvec_buffered_write(struct file* file, struct user_buffer* ub, struct bio_vec* bvec,
                            loff_t pos) {
  const long n = bvec->bv_len;
  unsigned long dest = ub->addr;
  loff_t d = 0;

  if (ub->pos > 0) {
    // A segment may overwrite held bytes or start right at file_pos, but may neither leave a gap
    // nor pass the capacity.
    const bool fits = ub->file_pos >= pos && ub->file_pos - ub->pos <= pos &&
                      pos + n <= ub->file_pos + (ub->size - ub->pos);
    if (fits) {
      dest = (unsigned long)ub_at(ub, pos);
      // Bytes from pos on that were held already. With size 8192, pos 4096 and file_pos 12288, a
      // 4096-byte write at 10240 has d 2048: the window grows to 6144 bytes, ending at 14336.
      d = ub->file_pos - pos;
    } else if (ub->dirty) {
      if (flush_ub(file, ub, 1) < 0) return -1;
    } else {
      ub_drop_window(ub);
    }
  }
  if (n == 0) return 0;

  char* src = bvec_data(bvec);
  if (!src || copy_to_user((void __user*)dest, src, n)) {
    pr_err("%s: ERROR: Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)\n",
           DRIVER_NAME, n, (void*)dest, (long)PAGE_SIZE);
    return 0;
  }
  ub->used = 1;
  ub->dirty = 1;
  if (pos + n > ub->file_pos) {
    ub->file_pos = pos + n;
    ub->pos = (int)(ub->pos + n - d);
  }
  // A full window goes out at once and stays held, clean, for reads that follow.
  if (ub->pos == ub->size && flush_ub(file, ub, 0) < 0) return -1;
  return n;
}

ssize_t bvec_buffered_read(struct file* file, struct user_buffer* ub, struct bio_vec* bvec,
                           loff_t pos) {
  const long n = bvec->bv_len;
  // The file_pos > pos test matters for an empty segment at the window's end, which ub_holds alone
  // would accept.
  const bool held = ub->pos > 0 && ub->file_pos > pos && ub_holds(ub, pos, n);
  if (!held) {
    if (populate_ub(file, ub, pos, (int)n) < 0) return -1;
    if (!(ub->pos > 0 && ub->file_pos > pos && ub_holds(ub, pos, n))) {
      // The file gave nothing at the offset.
      populate_ub(file, ub, pos, (int)n);
      return 0;
    }
  }
  void __user* src = ub_at(ub, pos);
  char* dst = bvec_data(bvec);
  if (!dst || copy_from_user(dst, src, n)) {
    pr_err("%s: ERROR: Error copying %ld bytes from user space at address %p!\n", DRIVER_NAME, n,
           (void*)src);
    return 0;
  }
  return n;
}

ssize_t populate_ub(struct file* file, struct user_buffer* ub, loff_t pos, int size) {
  if (ub->dirty && flush_ub(file, ub, 1) < 0) return -1;
  // Asks for the whole capacity to read ahead but needs only size bytes: a short read near the end
  // of the file is accepted, and the window is then got bytes long.
  ssize_t got = buf_to_file_f_op(0, file, (void __user*)ub->addr, pos, ub->size, size);
  if (got < size) return -1;
  ub->pos = (int)got;
  ub->file_pos = pos + got;
  return got;
}

ssize_t flush_ub(struct file* file, struct user_buffer* ub, int reset) {
  // A clean buffer returns before reset is looked at and keeps its window, so bvec_buffered_write
  // calls ub_drop_window in that case.
  if (!ub->dirty) return 0;
  if (ub->pos == 0) return 0;
  ssize_t r =
      buf_to_file_f_op(1, file, (void __user*)ub->addr, ub->file_pos - ub->pos, ub->pos, ub->pos);
  ub->dirty = 0;
  // Computed before reset clears pos. The call above needs all its bytes, so a partial write
  // counts as failure.
  ssize_t result = r == ub->pos ? ub->pos : -1;
  if (reset) {
    ub->pos = 0;
    ub->used = 0;
    ub->file_pos = 0;
  }
  return result;
}

ssize_t buf_to_file_f_op(int rw, struct file* file, void __user* m_buf, loff_t pos, ssize_t s,
                         ssize_t need) {
  if (!file) {
    pr_err("%s: ERROR: An IO error occurred: file no longer exists.\n", DRIVER_NAME);
    return 0;
  }
  loff_t p = pos;
  ssize_t r;
  if (rw) {
    if (file->f_op->write) {
      r = file->f_op->write(file, (const char __user*)m_buf, s, &p);
    } else if (file->f_op->write_iter) {
      r = write_iter(file, (const char __user*)m_buf, s, &p);
    } else {
      pr_err("%s: ERROR: I don't know how to write with this file!\n", DRIVER_NAME);
      r = -EIO;
    }
  } else {
    if (file->f_op->read) {
      r = file->f_op->read(file, (char __user*)m_buf, s, &p);
    } else if (file->f_op->read_iter) {
      r = read_iter(file, (char __user*)m_buf, s, &p);
    } else {
      pr_err("%s: ERROR: I don't know how to read with this file!\n", DRIVER_NAME);
      r = -EIO;
    }
  }
  if (r == s) return s;
  // More than was asked for is a broken file operation: the window would pass the buffer.
  if (r >= need && r < s) return r;

  if (!rw) {
    if (r > s)
      pr_err(
          "%s: ERROR: An IO error occurred while reading from file: offset %llu, length %ld\n, "
          "needed %ld, got %ld\n",
          DRIVER_NAME, (unsigned long long)p, (long)s, (long)need, (long)r);
    else
      pr_err(
          "%s: ERROR: An error occurred while reading from file: offset %llu, length %ld, got "
          "%ld, needed %ld\n",
          DRIVER_NAME, (unsigned long long)p, (long)s, (long)r, (long)need);
  } else if (r > s) {
    pr_err("%s: ERROR: An IO error occurred while writing to file: offset %llu, length %ld\n",
           DRIVER_NAME, (unsigned long long)p, (long)s);
  } else if (r == -ENOSPC) {
    pr_err("%s: ERROR: Out of space on file: offset %llu, length %ld\n", DRIVER_NAME,
           (unsigned long long)p, (long)s);
  } else {
    pr_err(
        "%s: ERROR: An error occurred while writing to file: offset %llu, length %ld, got %ld @ "
        "%p\n",
        DRIVER_NAME, (unsigned long long)p, (long)s, (long)r, (void*)m_buf);
  }
  return 0;
}

static ssize_t iter_call(struct file* file, int dir, void __user* buf, size_t len, loff_t* ppos) {
  struct iovec iov = {.iov_base = buf, .iov_len = len};
  struct kiocb kiocb;
  struct iov_iter iter;
  // A synchronous kiocb: the operation is finished when the call returns, which lets iov, iter and
  // kiocb live on this stack.
  init_sync_kiocb(&kiocb, file);
  kiocb.ki_pos = *ppos;
  iov_iter_init(&iter, dir, &iov, 1, len);
  ssize_t ret =
      dir == READ ? file->f_op->read_iter(&kiocb, &iter) : file->f_op->write_iter(&kiocb, &iter);
  if (ret > 0) *ppos = kiocb.ki_pos;
  return ret;
}

ssize_t read_iter(struct file* file, char __user* buf, size_t len, loff_t* ppos) {
  return iter_call(file, READ, buf, len, ppos);
}

ssize_t write_iter(struct file* file, const char __user* buf, size_t len, loff_t* ppos) {
  return iter_call(file, WRITE, (void __user*)buf, len, ppos);
}

void kernel_close_file(struct file* file) {
  // Balances the fget in runIOThread, whose early exits come here with no file yet.
  if (file) fput(file);
}
