/*
 * Simulates the Windows session, token and process calls over in-memory state kept under one
 * mutex. The script setters fill in the console session, the user and the per-call failures. Each
 * simulated call except GetCurrentProcess, WTSFreeMemory and GetLastError first goes through
 * scripted_failure, which logs the call name and then throws or sets last_error_ as scripted.
 * Every token, buffer, process and thread handle handed out is a Resource in resources_ keyed by
 * an ever-growing number. A release only clears the Resource's open flag, so later uses and
 * repeated releases can still be told apart from unknown handles. Process handles refer by pid to
 * entries in processes_, whose running flag the wait, terminate and end_process calls read and
 * change.
 */
#include "tavro_agent/platform/standin/scripted_session_calls.h"

#include <stdexcept>

namespace tavro_agent::platform {
namespace {
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorNoToken = 1008;  // what WTSQueryUserToken gives at the logon screen
constexpr std::uint32_t kErrorInvalidParameter = 87;
}  // namespace

// The id is returned by WTSGetActiveConsoleSessionId, and the WTSQuerySessionInformationW and
// WTSQueryUserToken calls accept only this id.
void ScriptedSessionCalls::set_console_session(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  console_session_ = id;
}

// An empty name makes WTSQueryUserToken fail with kErrorNoToken. Buffers handed out earlier keep
// their own copy of the old name.
void ScriptedSessionCalls::set_user(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  user_ = name;
}

// When on, WTSQuerySessionInformationW returns true with buffer and byte count both zero and hands
// out no resource.
void ScriptedSessionCalls::set_null_name_buffer(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  null_name_buffer_ = on;
}

// A later fail for the same call replaces the code. If the call is also in throwing_, the throw
// wins, because scripted_failure checks it first.
void ScriptedSessionCalls::fail(const std::string& call, std::uint32_t error) {
  std::lock_guard<std::mutex> lock(mu_);
  failing_[call] = error;
}

void ScriptedSessionCalls::throw_in(const std::string& call) {
  std::lock_guard<std::mutex> lock(mu_);
  throwing_.insert(call);
}

void ScriptedSessionCalls::heal(const std::string& call) {
  std::lock_guard<std::mutex> lock(mu_);
  failing_.erase(call);
  throwing_.erase(call);
}

// The flag is copied into each Process when CreateProcessAsUserW starts it, so processes already
// started keep their old behaviour.
void ScriptedSessionCalls::set_processes_ignore_terminate(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  ignore_terminate_ = on;
}

// Only the simulated process ends; its process and thread handles stay open. A second call for the
// same pid returns false.
bool ScriptedSessionCalls::end_process(std::uint32_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = processes_.find(pid);
  if (it == processes_.end() || !it->second.running) return false;
  it->second.running = false;
  return true;
}

bool ScriptedSessionCalls::process_running(std::uint32_t pid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = processes_.find(pid);
  return it != processes_.end() && it->second.running;
}

// processes_ is ordered by pid, and each pid is 4 above the last one handed out, so ascending pid
// is start order.
std::vector<std::uint32_t> ScriptedSessionCalls::running_processes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::uint32_t> out;
  for (const auto& [pid, p] : processes_) {
    if (p.running) out.push_back(pid);
  }
  return out;
}

std::vector<ScriptedSessionCalls::Launch> ScriptedSessionCalls::launches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return launches_;
}

std::vector<std::string> ScriptedSessionCalls::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Gives one entry per open resource in handle order, so a kind repeats when several resources of
// that kind are open.
std::vector<std::string> ScriptedSessionCalls::open_resources() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [h, r] : resources_) {
    if (r.open) out.push_back(r.kind);
  }
  return out;
}

// Includes released resources, because a release only clears the open flag and never erases the
// entry.
size_t ScriptedSessionCalls::opened() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resources_.size();
}

std::vector<std::string> ScriptedSessionCalls::bad_releases() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bad_releases_;
}

std::vector<std::string> ScriptedSessionCalls::uses_after_release() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uses_after_release_;
}

// Needs mu_ held. The call is logged before the throw or failure, so calls() also lists calls that
// raised or failed.
bool ScriptedSessionCalls::scripted_failure(const std::string& call) {
  calls_.push_back(call);
  if (throwing_.count(call)) throw std::runtime_error(call + " raised (scripted)");
  auto it = failing_.find(call);
  if (it == failing_.end()) return false;
  last_error_ = it->second;
  return true;
}

// Handles start at 0x100 and grow by 4 (0x100, 0x104, 0x108). Entries are never erased, so a
// handle number is never reused.
SysHandle ScriptedSessionCalls::hand_out(Resource r) {
  SysHandle h = next_handle_;
  next_handle_ += 4;
  resources_.emplace(h, std::move(r));
  return h;
}

// Gives the entry only when it was handed out and is still open. Otherwise it logs the misuse with
// `use` and returns nullptr, and the caller chooses the error code.
ScriptedSessionCalls::Resource* ScriptedSessionCalls::live(SysHandle h, const std::string& use) {
  auto it = resources_.find(h);
  if (it == resources_.end()) {
    uses_after_release_.push_back(use + " of unknown handle " + std::to_string(h));
    return nullptr;
  }
  if (!it->second.open) {
    uses_after_release_.push_back(use + " of released " + it->second.kind);
    return nullptr;
  }
  return &it->second;
}

std::uint32_t ScriptedSessionCalls::WTSGetActiveConsoleSessionId() {
  std::lock_guard<std::mutex> lock(mu_);
  if (scripted_failure("WTSGetActiveConsoleSessionId")) return wts::kInvalidSessionId;
  return console_session_;
}

bool ScriptedSessionCalls::WTSQuerySessionInformationW(SysHandle server, std::uint32_t session_id,
                                                       int info_class, SysHandle* buffer,
                                                       std::uint32_t* bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  *buffer = 0;
  *bytes = 0;
  // The outputs were zeroed first, so every false return leaves them at zero.
  if (scripted_failure("WTSQuerySessionInformationW")) return false;
  // Only the exact argument set is accepted: the current-server handle, the console session and
  // the user-name class. Anything else is an invalid parameter.
  if (server != wts::kCurrentServerHandle || session_id != console_session_ ||
      info_class != wts::kUserName) {
    last_error_ = kErrorInvalidParameter;
    return false;
  }
  if (null_name_buffer_) return true;
  // The byte count is that of UTF-16 text with its terminator, for example user "ann" gives (3 +
  // 1) * 2 = 8.
  Resource r;
  r.kind = "buffer";
  r.text = user_;
  *bytes = static_cast<std::uint32_t>((user_.size() + 1) * 2);
  *buffer = hand_out(std::move(r));
  return true;
}

// The byte count is ignored; the text comes from the copy stored when the buffer was handed out.
std::string ScriptedSessionCalls::wide_string_at(SysHandle buffer, std::uint32_t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (scripted_failure("wide_string_at")) return {};
  Resource* r = live(buffer, "reading");
  // A handle of another kind gives an empty string without being logged. Unknown and released
  // handles were logged by live.
  if (!r || r->kind != "buffer") return {};
  return r->text;
}

// This call bypasses scripted_failure, so it cannot be made to fail or throw. A bad free is logged
// and leaves last_error_ unchanged.
void ScriptedSessionCalls::WTSFreeMemory(SysHandle buffer) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("WTSFreeMemory");
  auto it = resources_.find(buffer);
  if (it == resources_.end() || !it->second.open || it->second.kind != "buffer") {
    bad_releases_.push_back("WTSFreeMemory(" + std::to_string(buffer) + ")");
    return;
  }
  it->second.open = false;
}

bool ScriptedSessionCalls::WTSQueryUserToken(std::uint32_t session_id, SysHandle* token) {
  std::lock_guard<std::mutex> lock(mu_);
  *token = 0;
  if (scripted_failure("WTSQueryUserToken")) return false;
  // Another session, or no user set, is reported as kErrorNoToken.
  if (session_id != console_session_ || user_.empty()) {
    last_error_ = kErrorNoToken;
    return false;
  }
  Resource r;
  r.kind = "token:user";
  *token = hand_out(std::move(r));
  return true;
}

// Gives the pseudo handle, which is never a Resource, so closing it counts as a bad release.
SysHandle ScriptedSessionCalls::GetCurrentProcess() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("GetCurrentProcess");
  return kCurrentProcess;
}

bool ScriptedSessionCalls::OpenProcessToken(SysHandle process, std::uint32_t desired_access,
                                            SysHandle* token) {
  std::lock_guard<std::mutex> lock(mu_);
  *token = 0;
  if (scripted_failure("OpenProcessToken")) return false;
  // Only the exact TOKEN_DUPLICATE | TOKEN_QUERY mask is accepted.
  if (process != kCurrentProcess || desired_access != (wts::kTokenDuplicate | wts::kTokenQuery)) {
    last_error_ = kErrorInvalidParameter;
    return false;
  }
  Resource r;
  r.kind = "token:own";
  *token = hand_out(std::move(r));
  return true;
}

bool ScriptedSessionCalls::DuplicateTokenEx(SysHandle token, std::uint32_t desired_access,
                                            int impersonation_level, int token_type,
                                            SysHandle* new_token) {
  std::lock_guard<std::mutex> lock(mu_);
  *new_token = 0;
  if (scripted_failure("DuplicateTokenEx")) return false;
  Resource* r = live(token, "DuplicateTokenEx");
  // The rfind(…, 0) is a prefix test, so user, own and duplicate tokens can all be duplicated. An
  // unknown or released token gives kErrorInvalidHandle; wrong arguments give
  // kErrorInvalidParameter.
  if (!r || r->kind.rfind("token:", 0) != 0 || desired_access != wts::kTokenAllAccess ||
      impersonation_level != wts::kSecurityImpersonation || token_type != wts::kTokenPrimary) {
    last_error_ = r ? kErrorInvalidParameter : kErrorInvalidHandle;
    return false;
  }
  // The copy starts with no session, and the source token stays open and must be closed on its
  // own.
  Resource d;
  d.kind = "token:duplicate";
  *new_token = hand_out(std::move(d));
  return true;
}

bool ScriptedSessionCalls::SetTokenInformation(SysHandle token, int info_class,
                                               std::uint32_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (scripted_failure("SetTokenInformation")) return false;
  Resource* r = live(token, "SetTokenInformation");
  if (!r || info_class != wts::kTokenSessionId) {
    last_error_ = r ? kErrorInvalidParameter : kErrorInvalidHandle;
    return false;
  }
  // The session is later copied into the Launch of a CreateProcessAsUserW given this token.
  r->session = value;
  return true;
}

bool ScriptedSessionCalls::CreateProcessAsUserW(const CreateProcessAsUserArgs& args,
                                                ProcessInformation* info) {
  std::lock_guard<std::mutex> lock(mu_);
  *info = {};
  // The launch is recorded before the failure and handle checks. The token's kind and session are
  // read even from a released token, so launches() shows failed attempts with what they were
  // given.
  Launch launch{args, {}, {}};
  auto token = resources_.find(args.token);
  if (token != resources_.end()) {
    launch.token_kind = token->second.kind;
    launch.token_session = token->second.session;
  }
  launches_.push_back(launch);
  if (scripted_failure("CreateProcessAsUserW")) return false;
  if (!live(args.token, "CreateProcessAsUserW")) {
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  // Pids start at 4000 and grow by 4, with the thread id one above: the first launch gets 4000 and
  // 4001, the next 4004 and 4005. Two handles are handed out, and each needs its own CloseHandle.
  std::uint32_t pid = next_pid_;
  next_pid_ += 4;
  processes_[pid] = Process{true, ignore_terminate_};
  Resource p;
  p.kind = "process";
  p.pid = pid;
  Resource t;
  t.kind = "thread";
  t.pid = pid;
  info->process = hand_out(std::move(p));
  info->thread = hand_out(std::move(t));
  info->process_id = pid;
  info->thread_id = pid + 1;
  return true;
}

std::uint32_t ScriptedSessionCalls::WaitForSingleObject(SysHandle handle, std::uint32_t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (scripted_failure("WaitForSingleObject")) return wts::kWaitFailed;
  Resource* r = live(handle, "WaitForSingleObject");
  if (!r || r->kind != "process") {
    last_error_ = kErrorInvalidHandle;
    return wts::kWaitFailed;
  }
  // The timeout argument is ignored: a running process always reports a timeout, and an ended one
  // reports object 0.
  return processes_[r->pid].running ? wts::kWaitTimeout : wts::kWaitObject0;
}

bool ScriptedSessionCalls::TerminateProcess(SysHandle process, std::uint32_t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (scripted_failure("TerminateProcess")) return false;
  Resource* r = live(process, "TerminateProcess");
  if (!r || r->kind != "process") {
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  Process& p = processes_[r->pid];
  // Success is reported even when the process ignores termination, so it keeps running and waits
  // keep timing out.
  if (!p.ignores_terminate) p.running = false;
  return true;
}

bool ScriptedSessionCalls::CloseHandle(SysHandle handle) {
  std::lock_guard<std::mutex> lock(mu_);
  if (scripted_failure("CloseHandle")) return false;
  auto it = resources_.find(handle);
  // Unknown handles (the pseudo handle included), repeated closes and WTS buffers are logged as
  // bad releases. The pseudo handle is logged by name rather than number.
  if (it == resources_.end() || !it->second.open || it->second.kind == "buffer") {
    bad_releases_.push_back(
        "CloseHandle(" +
        (handle == kCurrentProcess ? std::string("GetCurrentProcess()") : std::to_string(handle)) +
        ")");
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  it->second.open = false;
  return true;
}

// Successful calls never clear last_error_, so this gives the code of the most recent failing
// call.
std::uint32_t ScriptedSessionCalls::GetLastError() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back("GetLastError");
  return last_error_;
}

}  // namespace tavro_agent::platform
