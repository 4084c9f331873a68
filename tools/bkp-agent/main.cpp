// bkp-agent: drives vskd from the shell. Each command is one request over vskd's control
// socket; vskd's long-lived agent process carries it out.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "client.h"
#include "progress.h"
#include "cli_parse.h"
#include "socket_path.h"

namespace {

using nlohmann::json;

// Exit codes.
constexpr int kOk = 0;
constexpr int kFailed = 1;       // vskd refused or the operation failed
constexpr int kUsage = 2;        // bad command line
constexpr int kUnreachable = 3;  // vskd could not be reached or hung up

// The options that apply to every command. The initial values are the defaults when an option is
// not given; an empty control means that the path is derived from socket.
struct Globals {
  std::string socket = vskd::default_socket();
  std::string control;
  bool json_out = false;
  bool quiet = false;
  double wait = 0;
};

// vskd refuses a relative image path and has a working directory of its own, so paths are resolved
// here against the user's. The file need not exist yet.
std::string absolute(const std::string& path) { return std::filesystem::absolute(path).string(); }

// Sends one request and prints its outcome; `human` prints a successful reply for people.
int run(const Globals& g, const std::string& label, json request,
        const std::function<void(const json&)>& human,
        const std::function<bool(const json&)>& on_event = nullptr) {
  bkpagent::Client client;
  // An explicit --control wins; otherwise the control socket is found from the NBD socket's path.
  const std::string control = g.control.empty() ? vskd::control_socket_of(g.socket) : g.control;
  if (std::string e = client.connect(control, g.wait); !e.empty()) {
    fmt::print(stderr, "bkp-agent: {}\n", e);
    return kUnreachable;
  }
  // The bar goes to stderr, so stderr is what is tested for a terminal; stdout can be redirected
  // without losing the redrawn bar.
  bkpagent::ProgressBar bar(label, isatty(STDERR_FILENO) == 1);
  auto events = [&](const json& ev) {
    // Progress events end here and are not passed on, even when --quiet or --json keeps them from
    // being drawn. Returning true keeps the client reading.
    if (ev["event"] == "progress") {
      if (!g.quiet && !g.json_out) bar.update(ev["done"], ev["total"], ev["seconds"]);
      return true;
    }
    // A command without a handler of its own ignores other events and goes on waiting for the
    // reply.
    return on_event ? on_event(ev) : true;
  };
  json reply;
  std::string e = client.call(request, events, &reply);
  // The bar's line is ended before anything else is printed, or an error message would start in
  // the middle of it.
  bar.finish();
  if (!e.empty()) {
    fmt::print(stderr, "bkp-agent: {}\n", e);
    return kUnreachable;
  }
  // A reply without "ok" counts as a failure. With --json the failed reply still goes to stdout,
  // and the message goes to stderr in either mode.
  if (!reply.value("ok", false)) {
    if (g.json_out) fmt::print("{}\n", reply.dump());
    fmt::print(stderr, "bkp-agent: {}: {}\n", label, reply.value("error", std::string("failed")));
    return kFailed;
  }
  if (g.json_out)
    fmt::print("{}\n", reply.dump());
  else if (human)
    human(reply);
  return kOk;
}

// Prints the outcome of a full or incremental backup. The fields read with [] have to be in the
// reply, since looking up a missing key in a const json is not allowed; optional ones go through
// value().
void print_backup(const json& r) {
  fmt::print("{} backup of {} in {} ({} bytes read in {:.2f} s), manifest {}\n",
             r["kind"].get<std::string>(), r["device"].get<std::string>(),
             r["image"].get<std::string>(), r["bytes_read"].get<std::uint64_t>(),
             r["read_seconds"].get<double>(), r["manifest"].get<std::string>());
  // An incremental request can end as a full backup, and the reason is read only when the reply
  // says so.
  if (r.value("fell_back_to_full", false))
    fmt::print("took a full backup instead of an increment: {}\n",
               r["fallback_reason"].get<std::string>());
}

void print_list(const json& r) {
  // The column widths here and in the rows below must stay the same, or the headings no longer
  // line up.
  fmt::print("{:<8} {:>12} {:<9} {}\n", "EXPORT", "SIZE", "KIND", "CONNECTIONS");
  for (const json& e : r["exports"])
    fmt::print("{:<8} {:>12} {:<9} {}\n", e["name"].get<std::string>(),
               bkpagent::human_bytes(e["size"].get<double>()), e["kind"].get<std::string>(),
               e["connections"].get<int>());
  // The exports are already printed by now, so a driver that cannot list its sessions costs only
  // the second table. Returning here also avoids reading "sessions".
  if (r.contains("sessions_error")) {
    fmt::print("\nsessions: the driver cannot list them: {}\n", r["sessions_error"].get<std::string>());
    return;
  }
  if (r["sessions"].empty()) {
    fmt::print("no snapshot sessions\n");
    return;
  }
  fmt::print("\n{:<4} {:<8} {:<9} {:>10} {:>14}\n", "ID", "EXPORT", "HELD BY", "BLOCK", "CHANGED BLOCKS");
  for (const json& s : r["sessions"])
    fmt::print("{:<4} {:<8} {:<9} {:>10} {:>14}\n", s["id"].get<int>(),
               s["export"].get<std::string>(), s["held_by"].get<std::string>(),
               s["block_size"].get<unsigned long>(), s["changed_blocks"].get<unsigned long long>());
}

// Prints the state of change tracking and then one line for each session.
void print_status(const json& r) {
  fmt::print("change tracking {}, {} change records seen, state in {}\n",
             r["tracking"].get<bool>() ? "intact" : "LOST (the next incremental is a full backup)",
             r["changes_seen"].get<std::uint64_t>(), r["state_dir"].get<std::string>());
  // Unlike print_list, this goes on to the sessions after printing the error, so the reply has to
  // carry that array in both cases.
  if (r.contains("sessions_error"))
    fmt::print("sessions: the driver cannot list them: {}\n", r["sessions_error"].get<std::string>());
  for (const json& s : r["sessions"]) {
    // An empty error text is what marks a session as sound.
    const std::string err = s["error_text"];
    fmt::print("vsk{}: origin {}, backing file {}, block size {}, {}\n", s["id"].get<int>(),
               s["device_path"].get<std::string>(), s["backing_file"].get<std::string>(),
               s["block_size"].get<unsigned long>(), err.empty() ? "sound" : "FAILED: " + err);
  }
}

void print_change(const json& c) {
  // A record of lost changes is printed from its sequence number alone; its device, start and
  // count are not read.
  if (c.value("lost", false)) {
    fmt::print("{:>8}  changes were lost: the next incremental is a full backup\n",
               c["seq"].get<std::uint64_t>());
    return;
  }
  // The range is a start and a count: "sectors 2048+8" covers sectors 2048 to 2055.
  fmt::print("{:>8}  {:<6} sectors {}+{}\n", c["seq"].get<std::uint64_t>(),
             c["device"].get<std::string>(), c["start"].get<std::uint64_t>(),
             c["count"].get<std::uint64_t>());
}

}  // namespace

// Declares the options and subcommands, parses the command line, then turns the chosen subcommand
// into one request for run(), whose result is the exit code.
int main(int argc, char** argv) {
  CLI::App app{"bkp-agent: snapshots and backups of the devices of a running vskd.", "bkp-agent"};
  app.footer(
      "Exit status: 0 done, 1 the operation failed (the reason is on stderr), 2 bad usage,\n"
      "3 vskd could not be reached. Snapshot exports are read with any NBD client, e.g.\n"
      "  nbdcopy \"nbd+unix:///vsk1?socket=$SOCKET\" vsk1.img");
  Globals g;
  app.add_option("-S,--socket", g.socket, "vskd's NBD socket; its control socket is SOCKET.ctl")
      ->capture_default_str();
  app.add_option("--control", g.control, "vskd's control socket, when not beside SOCKET");
  app.add_flag("--json", g.json_out, "print the reply as one JSON object (changes: one per line)");
  app.add_flag("-q,--quiet", g.quiet, "no progress output");
  app.add_option("--wait", g.wait, "wait up to SECONDS for vskd to come up")->check(CLI::Range(0.0, 3600.0));
  // Exactly one subcommand must be given, so one branch below is taken for each run.
  app.require_subcommand(1);

  // The parser writes into these through references, so they must live until parsing is done.
  // Several subcommands share device, image and id, which works because only one of them can be
  // chosen.
  std::string device, image, from;
  int id = 0;
  bool force = false, follow = false, uri = false;
  std::uint64_t since = 0;
  std::string capture;

  auto* full = app.add_subcommand("full", "take a full backup of DEVICE into IMAGE (+ IMAGE.manifest)");
  full->add_option("DEVICE", device, "origin device, e.g. sda1")->required();
  full->add_option("-o,--output", image, "the image to write")->required();

  auto* incr = app.add_subcommand(
      "incremental", "back up what changed since MANIFEST's backup: a copy of its image, updated");
  incr->add_option("DEVICE", device, "origin device")->required();
  incr->add_option("--from", from, "manifest of the previous backup")->required();
  incr->add_option("-o,--output", image, "the image to write")->required();

  auto* list = app.add_subcommand("list", "the exports and the running snapshot sessions");
  auto* status = app.add_subcommand("status", "sessions with their origins, backing files and errors");
  status->add_option("ID", id, "one session only");
  auto* stop = app.add_subcommand("stop", "stop a session started with snapshot");
  stop->add_option("ID", id, "session id (the N of vsk<N>)")->required();
  stop->add_flag("--force", force, "cut off NBD clients still reading it");
  auto* changes = app.add_subcommand("changes", "the change records vskd drained (it keeps them for increments)");
  changes->add_flag("-f,--follow", follow, "keep printing new records until interrupted");
  changes->add_option("--since", since, "only records after this sequence number");
  auto* version = app.add_subcommand("version", "versions of bkp-agent, vskd and the driver");
  auto* snapshot = app.add_subcommand(
      "snapshot", "start a session on DEVICE and leave it running; prints its export name");
  snapshot->add_option("DEVICE", device, "origin device")->required();
  snapshot->add_flag("--uri", uri, "print the export's NBD URI instead of its name");
  snapshot->add_option("--capture", capture,
                       "also write the origin's image at the frozen moment to this file (tests)");
  auto* shutdown = app.add_subcommand("shutdown", "stop vskd (as SIGTERM does)");

  // A value here means that parsing already settled the outcome, so it becomes the exit code and
  // no request is sent.
  if (auto code = vskd::parse_command_line(app, argc, argv)) return *code;

  // A subcommand tests as true when it was given on the command line.
  if (*full || *incr) {
    json req = {{"cmd", *full ? "full" : "incremental"}, {"device", device}, {"image", absolute(image)}};
    if (*incr) req["from"] = absolute(from);
    return run(g, device, req, print_backup);
  }
  if (*list) return run(g, "list", {{"cmd", "list"}}, print_list);
  if (*status) {
    json req = {{"cmd", "status"}};
    // 0 stands for no ID given, and the request then carries no "id" and is not limited to one
    // session.
    if (id) req["id"] = id;
    return run(g, "status", req, print_status);
  }
  if (*stop)
    return run(g, "stop", {{"cmd", "stop"}, {"id", id}, {"force", force}}, [&](const json& r) {
      fmt::print("vsk{} stopped\n", r["id"].get<int>());
    });
  if (*changes) {
    json req = {{"cmd", "changes"}, {"follow", follow}, {"since", since}};
    // Prints a change record in either form. It serves the records streamed as events and also
    // those in the final reply.
    auto print = [&](const json& c) {
      if (g.json_out)
        fmt::print("{}\n", c.dump());
      else
        print_change(c);
      // Output to a pipe or file is held back until the buffer is full, so without the flush a
      // reader following along would see records late.
      std::fflush(stdout);
      return true;
    };
    // Events of other kinds are passed over with true, and print() returns true as well, so the
    // agent does not hang up on its own.
    auto on_event = [&](const json& ev) { return ev["event"] != "change" || print(ev); };
    // Handles the records that come inside the reply; a reply without "changes" prints nothing.
    // With --json, run() prints the whole reply itself and does not call this.
    return run(g, "changes", req, [&](const json& r) {
      for (const json& c : r.value("changes", json::array())) print(c);
    }, on_event);
  }
  if (*version)
    return run(g, "version", {{"cmd", "version"}}, [](const json& r) {
      fmt::print("bkp-agent {}\nvskd {}\nvskdriver {}\n", BKP_AGENT_VERSION,
                 r["vskd"].get<std::string>(), r["driver"].get<std::string>());
    });
  if (*snapshot) {
    json req = {{"cmd", "snapshot"}, {"device", device}};
    // The key is sent only when a file was named, made absolute like the image paths.
    if (!capture.empty()) req["capture"] = absolute(capture);
    return run(g, "snapshot", req, [&](const json& r) {
      const std::string name = r["export"];
      if (uri)
        fmt::print("nbd+unix:///{}?socket={}\n", name, g.socket);
      else
        fmt::print("{}\n", name);
    });
  }
  // There is no printer for this one, so a successful shutdown is silent unless --json is given.
  if (*shutdown) return run(g, "shutdown", {{"cmd", "shutdown"}}, nullptr);
  return kUsage;
}
