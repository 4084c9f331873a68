// The nbdkit plugin that is vskd: it owns the machine and the control socket, and serves every
// block device of the machine as an export named after it. Parameters (the vskd launcher passes
// them): disk=SPEC and writer=SPEC (repeatable, see machine_config.h), control=PATH, state=DIR.
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <string>

#include "control_server.h"
#include "daemon.h"

// One request at a time per connection, connections in parallel (nbdcopy opens several, as the
// exports allow multi-conn). With several threads on one connection, nbdkit 1.32 aborts on an
// assertion when a client hangs up while two of them reply.
#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_REQUESTS

namespace {

vskd::Options options;
std::string control_path;
std::string nbd_socket;  // the Unix socket nbdkit serves on, when it does
std::unique_ptr<vskd::Daemon> daemon_;
std::unique_ptr<vskd::ControlServer> server;

int config(const char* key, const char* value) {
  const std::string k = key;
  std::string err;
  if (k == "disk") {
    vskd::DiskSpec d;
    err = vskd::parse_disk(value, &d);
    options.machine.disks.push_back(d);
  } else if (k == "writer") {
    vskd::WriterSpec w;
    err = vskd::parse_writer(value, &w);
    options.machine.writers.push_back(w);
  } else if (k == "control") {
    control_path = value;
  } else if (k == "socket") {
    nbd_socket = value;
  } else if (k == "state") {
    options.state_dir = value;
  } else {
    err = "unknown parameter '" + k + "'";
  }
  if (!err.empty()) {
    nbdkit_error("%s", err.c_str());
    return -1;
  }
  return 0;
}

int config_complete() {
  if (control_path.empty()) {
    nbdkit_error("control=PATH is required");
    return -1;
  }
  if (std::string e = vskd::check_machine(options.machine); !e.empty()) {
    nbdkit_error("%s", e.c_str());
    return -1;
  }
  return 0;
}

// Threads started before nbdkit forks into the background would be lost: everything starts here.
int after_fork() {
  // nbdkit made its socket with the usual mode; the exports take writes, so only we may connect.
  if (!nbd_socket.empty() && ::chmod(nbd_socket.c_str(), 0600) != 0) {
    nbdkit_error("cannot restrict %s: %m", nbd_socket.c_str());
    return -1;
  }
  daemon_ = std::make_unique<vskd::Daemon>(options);
  if (std::string e = daemon_->start(); !e.empty()) {
    nbdkit_error("%s", e.c_str());
    daemon_.reset();
    return -1;
  }
  server = std::make_unique<vskd::ControlServer>(
      [](const nlohmann::json& request, const vskd::ControlServer::Emit& emit) {
        if (request.is_object() && request.contains("cmd") && request["cmd"] == "shutdown") {
          // Answered first: the shutdown cuts every client off.
          emit({{"ok", true}});
          nbdkit_shutdown();
          return nlohmann::json();
        }
        return daemon_->command(request, emit);
      });
  if (std::string e = server->listen(control_path); !e.empty()) {
    nbdkit_error("%s", e.c_str());
    server.reset();
    daemon_.reset();
    return -1;
  }
  nbdkit_debug("vskd: control socket %s", control_path.c_str());
  return 0;
}

void cleanup() {
  if (server) server->stop([] { daemon_->closing(); });
  server.reset();
  const int left = daemon_ ? daemon_->close_left_exports() : 0;
  if (left) nbdkit_debug("vskd: closed %d export(s) of connections open at the stop", left);
  daemon_.reset();
  if (!nbd_socket.empty()) ::unlink(nbd_socket.c_str());
#if defined(VSKD_SANITIZED)
  // Under a preloaded sanitizer runtime, nbdkit's exit hangs in a library destructor on glibc's
  // locale lock once strerror has run in the process (a release build exits normally). The
  // teardown is done: check for leaks now and leave without the exit handlers.
#if defined(__SANITIZE_ADDRESS__)
  // nbdkit frees nothing of a connection it quit under: the check would report its own records.
  if (!left) __lsan_do_leak_check();
#endif
  ::_exit(0);
#endif
}

int list_exports(int, int, struct nbdkit_exports* exports) {
  for (const vskd::ExportInfo& e : daemon_->exports())
    if (nbdkit_add_export(exports, e.name.c_str(), e.snapshot ? "snapshot" : "origin") != 0)
      return -1;
  return 0;
}

const char* default_export(int, int) { return ""; }

void* open(int readonly) {
  const char* name = nbdkit_export_name();
  if (!name || !*name) {
    nbdkit_error("name an export: a device such as sda1, or a snapshot vsk<N> (nbdinfo --list)");
    return nullptr;
  }
  int err = 0;
  std::string error;
  std::unique_ptr<vskd::Export> e = daemon_->open_export(name, readonly, &err, &error);
  if (!e) {
    nbdkit_set_error(err);
    nbdkit_error("%s", error.c_str());
    return nullptr;
  }
  return e.release();
}

void close(void* handle) { std::unique_ptr<vskd::Export>(static_cast<vskd::Export*>(handle)); }

vskd::Export& of(void* handle) { return *static_cast<vskd::Export*>(handle); }

int64_t get_size(void* handle) { return static_cast<int64_t>(of(handle).size()); }
int can_write(void* handle) { return of(handle).writable(); }
int can_flush(void*) { return 1; }
int can_multi_conn(void*) { return 1; }
int can_trim(void*) { return 0; }

int pread(void* handle, void* buf, uint32_t count, uint64_t offset, uint32_t) {
  std::string error;
  if (int err = of(handle).pread(buf, count, offset, &error)) {
    nbdkit_set_error(err);
    nbdkit_error("%s", error.c_str());
    return -1;
  }
  return 0;
}

int pwrite(void* handle, const void* buf, uint32_t count, uint64_t offset, uint32_t) {
  std::string error;
  if (int err = of(handle).pwrite(buf, count, offset, &error)) {
    nbdkit_set_error(err);
    nbdkit_error("%s", error.c_str());
    return -1;
  }
  return 0;
}

// A write through the node has reached the disk when it returns: nothing is left to flush.
int flush(void*, uint32_t) { return 0; }

int block_size(void*, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
  *minimum = 1;
  *preferred = 4096;
  *maximum = 32 << 20;
  return 0;
}

struct nbdkit_plugin make_plugin() {
  struct nbdkit_plugin p {};
  p.name = "vskd";
  p.longname = "vskd: a machine with vskdriver loaded, its block devices as exports";
  p.version = VSKD_VERSION;
  p.config = config;
  p.config_complete = config_complete;
  p.config_help =
      "disk=SPEC      a disk: NAME,size=SIZE[,parts=SIZE+SIZE][,fs=BLOCK][,dir=DIR]\n"
      "writer=SPEC    a writer task: DEVICE,blocks=FIRST-LAST\n"
      "control=PATH   the control socket (required)\n"
      "socket=PATH    nbdkit's Unix socket, made private once it exists\n"
      "state=DIR      journal and backing files (default: a temporary directory)";
  p.after_fork = after_fork;
  p.cleanup = cleanup;
  p.list_exports = list_exports;
  p.default_export = default_export;
  p.open = open;
  p.close = close;
  p.get_size = get_size;
  p.can_write = can_write;
  p.can_flush = can_flush;
  p.can_multi_conn = can_multi_conn;
  p.can_trim = can_trim;
  p.pread = pread;
  p.pwrite = pwrite;
  p.flush = flush;
  p.block_size = block_size;
  p.errno_is_preserved = 0;
  return p;
}

struct nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
