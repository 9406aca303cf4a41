/*
 * Persists the backend's state in one SQLite connection: accounts, tokens, machines, conversations
 * and their messages, tool actions, latest metrics and posted bodies. Each public method takes the
 * recursive mutex, builds a Stmt, binds parameters by number and steps it; failures surface as
 * std::runtime_error. Passwords are kept as salted PBKDF2-SHA256 hex, and tokens only as their
 * SHA-256 hex, so the raw token exists only in issue_token's return value. JSON columns hold
 * dump() text and are read back through parse(), which turns unreadable text into null. The mutex
 * is recursive so that methods such as check_password and lookup_token can call user_by_id while
 * already holding it.
 */
#include "store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>

namespace radaduv::devserver {
namespace {

// Emits two lowercase digits per byte, high nibble first; for example the byte 0xA5 becomes "a5",
// so the output is always 2*n characters.
std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Runs 100000 iterations of HMAC-SHA256 into 32 bytes, giving 64 hex characters. The hex salt
// string is used as raw bytes.
std::string pbkdf2(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 100000, EVP_sha256(), sizeof out, out);
  return hex(out, sizeof out);
}

// A length mismatch returns at once. Otherwise every byte pair is XORed into diff with no early
// exit, so the loop's time does not depend on where the strings first differ.
bool equal_constant_time(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Gives fractional seconds since the epoch, which is what every created_at and received_at REAL
// column holds.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A prepared statement with bound parameters, finalised on scope exit.
class Stmt {
 public:
  // The length -1 tells SQLite to read the SQL up to its terminating NUL. A prepare failure throws
  // with the connection's error text.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at bind time, so temporaries bound in a chain,
    // such as pbkdf2(...) or sha256_hex(...), may die before step(). The explicit size keeps
    // embedded NULs.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, double v) {
    sqlite3_bind_double(st_, i, v);
    return *this;
  }
  // True means a row is ready to read and false means the statement finished. Any other code
  // throws, including SQLITE_BUSY after the 5-second busy timeout.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  int64_t i64(int c) { return sqlite3_column_int64(st_, c); }
  double dbl(int c) { return sqlite3_column_double(st_, c); }
  // A NULL column reads as an empty string. The byte count is fetched after the text pointer and
  // used as the length, so embedded NULs survive.
  std::string text(int c) {
    auto p = sqlite3_column_text(st_, c);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(st_, c)))
             : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Parses without exceptions; text that is not valid JSON becomes a JSON null instead of throwing.
Json parse(const std::string& s) {
  Json j = Json::parse(s, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

}  // namespace

// For SHA-256, n comes back as 32, so the result is 64 hex characters.
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

// Returns 2*bytes hex characters; for example, 16 bytes give a 32-character salt. It throws if
// OpenSSL cannot supply randomness.
std::string random_hex(size_t bytes) {
  std::string buf(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  return hex(reinterpret_cast<const unsigned char*>(buf.data()), bytes);
}

// On an open failure db_ may still hold a handle carrying the error message, or be null when
// allocation failed. Both cases are closed before throwing.
Store::Store(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    std::string err = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open database " + path + ": " + err);
  }
  // Lets a locked database be retried for up to 5000 ms before a statement fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
  // WAL applies only to a file database, so ":memory:" skips it.
  if (path != ":memory:") exec("PRAGMA journal_mode=WAL");
  // Foreign keys are enforced per connection, which is what makes tokens.user_id reject a user id
  // that does not exist.
  exec("PRAGMA foreign_keys=ON");
  // CREATE ... IF NOT EXISTS keeps existing rows, so reopening a file database preserves earlier
  // state.
  exec(R"(
    CREATE TABLE IF NOT EXISTS users (
      id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE NOT NULL,
      salt TEXT NOT NULL, password_hash TEXT NOT NULL,
      tokens_used INTEGER NOT NULL DEFAULT 0, token_limit INTEGER NOT NULL DEFAULT 1000000);
    CREATE TABLE IF NOT EXISTS tokens (
      token_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
      kind TEXT NOT NULL, machine_id TEXT NOT NULL DEFAULT '', created_at REAL NOT NULL);
    CREATE TABLE IF NOT EXISTS machines (
      machine_id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, inventory TEXT NOT NULL,
      registered_at REAL NOT NULL);
    CREATE TABLE IF NOT EXISTS conversations (
      id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, machine_id TEXT NOT NULL,
      title TEXT NOT NULL DEFAULT '', created_at REAL NOT NULL);
    CREATE TABLE IF NOT EXISTS messages (
      id INTEGER PRIMARY KEY AUTOINCREMENT, conversation_id INTEGER NOT NULL,
      role TEXT NOT NULL, content TEXT NOT NULL, created_at REAL NOT NULL);
    CREATE TABLE IF NOT EXISTS actions (
      id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, machine_id TEXT NOT NULL,
      conversation_id INTEGER NOT NULL, tool_call_id TEXT NOT NULL, tool_name TEXT NOT NULL,
      args TEXT NOT NULL, requires_confirm INTEGER NOT NULL, status TEXT NOT NULL,
      result TEXT NOT NULL DEFAULT 'null', created_at REAL NOT NULL);
    CREATE TABLE IF NOT EXISTS last_metrics (
      machine_id TEXT PRIMARY KEY, body TEXT NOT NULL, received_at REAL NOT NULL);
    CREATE TABLE IF NOT EXISTS posts (
      id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, user_id INTEGER NOT NULL,
      body TEXT NOT NULL, created_at REAL NOT NULL);
  )");
}

Store::~Store() { sqlite3_close(db_); }

// The SQL may hold several statements, as the schema does. SQLite's error text is copied before
// sqlite3_free releases it.
void Store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : "error";
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + text);
  }
}

// A fresh salt is drawn on every call. On a duplicate email only salt and password_hash change, so
// tokens_used and token_limit keep their values.
void Store::upsert_user(const std::string& email, const std::string& password) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::string salt = random_hex(16);
  Stmt(db_,
       "INSERT INTO users (email, salt, password_hash) VALUES (?1, ?2, ?3) "
       "ON CONFLICT(email) DO UPDATE SET salt = excluded.salt, "
       "password_hash = excluded.password_hash")
      .bind(1, email)
      .bind(2, salt)
      .bind(3, pbkdf2(password, salt))
      .step();
}

// Both the unknown-email path and the wrong-password path return nullopt, so the caller cannot
// tell the two apart.
std::optional<User> Store::check_password(const std::string& email, const std::string& password) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_, "SELECT id, salt, password_hash FROM users WHERE email = ?1");
  st.bind(1, email);
  if (!st.step()) {
    pbkdf2(password, "no such user");  // same cost either way
    return std::nullopt;
  }
  int64_t id = st.i64(0);
  if (!equal_constant_time(pbkdf2(password, st.text(1)), st.text(2))) return std::nullopt;
  // Re-enters the recursive mutex to load the full User row.
  return user_by_id(id);
}

std::optional<User> Store::user_by_id(int64_t id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_, "SELECT id, email, tokens_used, token_limit FROM users WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return User{st.i64(0), st.text(1), st.i64(2), st.i64(3)};
}

// The given amount is added to tokens_used as is; an id with no row matches nothing and changes
// nothing.
void Store::add_usage(int64_t user_id, int64_t tokens) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt(db_, "UPDATE users SET tokens_used = tokens_used + ?2 WHERE id = ?1")
      .bind(1, user_id)
      .bind(2, tokens)
      .step();
}

// The token is 32 random bytes as 64 hex characters. Only its hash is inserted, so this return is
// the only place the raw value appears.
std::string Store::issue_token(int64_t user_id, const std::string& kind,
                               const std::string& machine_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::string token = random_hex(32);
  Stmt(db_,
       "INSERT INTO tokens (token_hash, user_id, kind, machine_id, created_at) "
       "VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, sha256_hex(token))
      .bind(2, user_id)
      .bind(3, kind)
      .bind(4, machine_id)
      .bind(5, now_seconds())
      .step();
  return token;
}

// The presented token is hashed the same way issue_token stored it. A token whose user row no
// longer exists also yields nullopt.
std::optional<TokenInfo> Store::lookup_token(const std::string& token) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_, "SELECT user_id, kind, machine_id FROM tokens WHERE token_hash = ?1");
  st.bind(1, sha256_hex(token));
  if (!st.step()) return std::nullopt;
  auto user = user_by_id(st.i64(0));
  if (!user) return std::nullopt;
  return TokenInfo{*user, st.text(1), st.text(2)};
}

// sqlite3_changes reports the rows removed by this DELETE. Only 'device' tokens for that machine
// are counted and removed, never other kinds.
int64_t Store::revoke_device_tokens(const std::string& machine_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt(db_, "DELETE FROM tokens WHERE kind = 'device' AND machine_id = ?1")
      .bind(1, machine_id)
      .step();
  return sqlite3_changes(db_);
}

// Keeps one row per machine; each call replaces both the body and received_at.
void Store::set_last_metrics(const std::string& machine_id, const Json& record) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt(db_,
       "INSERT INTO last_metrics (machine_id, body, received_at) VALUES (?1, ?2, ?3) "
       "ON CONFLICT(machine_id) DO UPDATE SET body = excluded.body, "
       "received_at = excluded.received_at")
      .bind(1, machine_id)
      .bind(2, record.dump())
      .bind(3, now_seconds())
      .step();
}

// The body comes back parsed, or null if the stored text is not JSON, together with the receipt
// time in epoch seconds.
std::optional<std::pair<Json, double>> Store::last_metrics(const std::string& machine_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_, "SELECT body, received_at FROM last_metrics WHERE machine_id = ?1");
  st.bind(1, machine_id);
  if (!st.step()) return std::nullopt;
  return std::pair{parse(st.text(0)), st.dbl(1)};
}

// Registering a known machine id moves it to the new user and replaces its inventory.
// registered_at is left out of the update, so the machine keeps its place in list_machines'
// ordering.
void Store::register_machine(int64_t user_id, const std::string& machine_id,
                             const Json& inventory) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt(db_,
       "INSERT INTO machines (machine_id, user_id, inventory, registered_at) "
       "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(machine_id) DO UPDATE SET "
       "user_id = excluded.user_id, inventory = excluded.inventory")
      .bind(1, machine_id)
      .bind(2, user_id)
      .bind(3, inventory.dump())
      .bind(4, now_seconds())
      .step();
}

std::optional<int64_t> Store::machine_owner(const std::string& machine_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_, "SELECT user_id FROM machines WHERE machine_id = ?1");
  st.bind(1, machine_id);
  if (!st.step()) return std::nullopt;
  return st.i64(0);
}

// With no user_id it binds (0, 0) and the ?1 = 0 test lists every machine. With user_id 7 it binds
// (1, 7) and filters on owner 7. The join drops machines whose owner row is missing.
Json Store::list_machines(std::optional<int64_t> user_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_,
          "SELECT m.machine_id, u.email, m.inventory FROM machines m JOIN users u ON u.id = "
          "m.user_id WHERE ?1 = 0 OR m.user_id = ?2 ORDER BY m.registered_at, m.machine_id");
  st.bind(1, static_cast<int64_t>(user_id ? 1 : 0)).bind(2, user_id.value_or(0));
  Json out = Json::array();
  while (st.step()) {
    Json inv = parse(st.text(2));
    Json m = Json::object();
    m["machine_id"] = st.text(0);
    m["owner"] = st.text(1);
    // hostname and os fall back to "" when the inventory is not an object, lacks the key, or holds
    // a non-string.
    m["hostname"] = inv.is_object() && inv.contains("hostname") && inv["hostname"].is_string()
                        ? inv["hostname"]
                        : Json("");
    m["os"] = inv.is_object() && inv.contains("os") && inv["os"].is_string() ? inv["os"] : Json("");
    out.push_back(std::move(m));
  }
  return out;
}

int64_t Store::create_conversation(int64_t user_id, const std::string& machine_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt(db_, "INSERT INTO conversations (user_id, machine_id, created_at) VALUES (?1, ?2, ?3)")
      .bind(1, user_id)
      .bind(2, machine_id)
      .bind(3, now_seconds())
      .step();
  // The mutex is held across the insert and this call, so the id returned belongs to this insert.
  return sqlite3_last_insert_rowid(db_);
}

std::optional<std::string> Store::conversation_machine(int64_t conversation_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_, "SELECT machine_id FROM conversations WHERE id = ?1");
  st.bind(1, conversation_id);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// Returns true only when a row matches both the conversation id and the user.
bool Store::conversation_owned(int64_t conversation_id, int64_t user_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_, "SELECT 1 FROM conversations WHERE id = ?1 AND user_id = ?2");
  st.bind(1, conversation_id).bind(2, user_id);
  return st.step();
}

// Results run newest first by id, up to limit. An empty machine_id matches every machine. Each row
// carries its id under both "id" and "conversation_id".
Json Store::list_conversations(int64_t user_id, int64_t limit, const std::string& machine_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_,
          "SELECT id, machine_id, title, created_at FROM conversations WHERE user_id = ?1 "
          "AND (?3 = '' OR machine_id = ?3) ORDER BY id DESC LIMIT ?2");
  st.bind(1, user_id).bind(2, limit).bind(3, machine_id);
  Json out = Json::array();
  while (st.step()) {
    Json c = Json::object();
    c["id"] = st.i64(0);
    c["conversation_id"] = st.i64(0);
    c["machine_id"] = st.text(1);
    c["title"] = st.text(2);
    c["created_at"] = st.dbl(3);
    out.push_back(std::move(c));
  }
  return out;
}

void Store::add_message(int64_t conversation_id, const std::string& role,
                        const std::string& content) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt(db_,
       "INSERT INTO messages (conversation_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, conversation_id)
      .bind(2, role)
      .bind(3, content)
      .bind(4, now_seconds())
      .step();
}

Json Store::messages(int64_t conversation_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_,
          "SELECT id, role, content, created_at FROM messages WHERE conversation_id = ?1 "
          "ORDER BY id");
  st.bind(1, conversation_id);
  Json out = Json::array();
  while (st.step()) {
    Json m = Json::object();
    m["id"] = st.i64(0);
    m["role"] = st.text(1);
    m["content"] = st.text(2);
    m["created_at"] = st.dbl(3);
    out.push_back(std::move(m));
  }
  return out;
}

// The WHERE title = '' clause means only the first title set for a conversation sticks; later
// calls change nothing.
void Store::set_title_if_empty(int64_t conversation_id, const std::string& title) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt(db_, "UPDATE conversations SET title = ?2 WHERE id = ?1 AND title = ''")
      .bind(1, conversation_id)
      .bind(2, title)
      .step();
}

// Every action starts as 'pending' with the schema's default result text 'null'. requires_confirm
// is stored as 0 or 1.
void Store::add_action(int64_t user_id, const std::string& machine_id, int64_t conversation_id,
                       const std::string& tool_call_id, const std::string& tool_name,
                       const Json& args, bool requires_confirm) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt(db_,
       "INSERT INTO actions (user_id, machine_id, conversation_id, tool_call_id, tool_name, args, "
       "requires_confirm, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8)")
      .bind(1, user_id)
      .bind(2, machine_id)
      .bind(3, conversation_id)
      .bind(4, tool_call_id)
      .bind(5, tool_name)
      .bind(6, args.dump())
      .bind(7, static_cast<int64_t>(requires_confirm))
      .bind(8, now_seconds())
      .step();
}

// Updates every row carrying this tool_call_id, and stores the result as dumped JSON.
void Store::finish_action(const std::string& tool_call_id, const std::string& status,
                          const Json& result) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt(db_, "UPDATE actions SET status = ?2, result = ?3 WHERE tool_call_id = ?1")
      .bind(1, tool_call_id)
      .bind(2, status)
      .bind(3, result.dump())
      .step();
}

Json Store::list_actions(int64_t user_id, int64_t limit, const std::string& machine_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_,
          "SELECT id, machine_id, conversation_id, tool_call_id, tool_name, args, "
          "requires_confirm, status, created_at FROM actions WHERE user_id = ?1 "
          "AND (?3 = '' OR machine_id = ?3) ORDER BY id DESC LIMIT ?2");
  st.bind(1, user_id).bind(2, limit).bind(3, machine_id);
  Json out = Json::array();
  while (st.step()) {
    Json a = Json::object();
    a["id"] = st.i64(0);
    a["machine_id"] = st.text(1);
    a["conversation_id"] = st.i64(2);
    a["tool_call_id"] = st.text(3);
    a["tool_name"] = st.text(4);
    a["args"] = parse(st.text(5));
    a["requires_confirm"] = st.i64(6) != 0;
    a["status"] = st.text(7);
    a["created_at"] = st.dbl(8);
    out.push_back(std::move(a));
  }
  return out;
}

// Reports the user and machine of one row with this tool_call_id, or nullopt when none exists.
std::optional<std::pair<int64_t, std::string>> Store::action_owner(
    const std::string& tool_call_id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_, "SELECT user_id, machine_id FROM actions WHERE tool_call_id = ?1 LIMIT 1");
  st.bind(1, tool_call_id);
  if (!st.step()) return std::nullopt;
  return std::pair{st.i64(0), st.text(1)};
}

// Only actions with status 'done' are included, newest first, up to limit. Each stored result is
// parsed back, and unreadable text becomes null.
std::vector<Json> Store::action_results(int64_t conversation_id, const std::string& tool_name,
                                        int64_t limit) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_,
          "SELECT result FROM actions WHERE conversation_id = ?1 AND tool_name = ?2 AND "
          "status = 'done' ORDER BY id DESC LIMIT ?3");
  st.bind(1, conversation_id).bind(2, tool_name).bind(3, limit);
  std::vector<Json> out;
  while (st.step()) out.push_back(parse(st.text(0)));
  return out;
}

// The body is stored as dumped JSON under its kind; posts() returns them in insertion order.
void Store::add_post(const std::string& kind, int64_t user_id, const Json& body) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt(db_, "INSERT INTO posts (kind, user_id, body, created_at) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, kind)
      .bind(2, user_id)
      .bind(3, body.dump())
      .bind(4, now_seconds())
      .step();
}

std::vector<Json> Store::posts(const std::string& kind) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_, "SELECT body FROM posts WHERE kind = ?1 ORDER BY id");
  st.bind(1, kind);
  std::vector<Json> out;
  while (st.step()) out.push_back(parse(st.text(0)));
  return out;
}

int64_t Store::post_count(const std::string& kind) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Stmt st(db_, "SELECT COUNT(*) FROM posts WHERE kind = ?1");
  st.bind(1, kind);
  // COUNT(*) always yields one row, so the 0 fallback only applies if no row is returned.
  return st.step() ? st.i64(0) : 0;
}

}  // namespace radaduv::devserver
