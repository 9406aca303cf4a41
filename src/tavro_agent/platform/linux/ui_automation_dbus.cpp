/*
 * Locates the AT-SPI accessibility bus and reads or sets the desktop's org.a11y.Status.IsEnabled
 * switch over private libdbus connections. RAII wrappers close and unref each connection and
 * message when they go out of scope. connect opens a private connection and sends the Hello
 * greeting itself with a time limit, and both status_call and check_accessibility_bus build on it.
 * Failures become UiAutomationError carrying unavailable_text, which accessibility_switch and
 * set_accessibility_switch turn into none or false. keep_process_on_session_bus_loss only touches
 * the shared session connection.
 */
#include "tavro_agent/platform/linux/ui_automation_dbus.h"

#include <dbus/dbus.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "tavro_agent/platform/linux/ui_automation_x11.h"
#include "tavro_agent/platform/ui_automation.h"

namespace tavro_agent::platform::atspi_bus {
namespace {

// Deleter for private connections: a private connection is closed before its reference is dropped,
// hence close then unref.
struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Owns a DBusError for one call chain; the destructor frees whatever message a failed call set.
class Error {
 public:
  Error() { dbus_error_init(&e_); }
  ~Error() { dbus_error_free(&e_); }
  DBusError* get() { return &e_; }
  // Falls back to "sin detalle" when no call set the error, as when a reply arrived but held the
  // wrong arguments.
  std::string text() const { return dbus_error_is_set(&e_) ? e_.message : "sin detalle"; }

 private:
  DBusError e_;
};

[[noreturn]] void fail(const std::string& reason) {
  throw UiAutomationError(unavailable_text(reason));
}

// A private connection that never ends the process and whose greeting has a time limit
// (dbus_bus_register waits as long as the bus likes); `what` names the bus in errors.
Connection connect(const std::string& address, int limit_ms, const char* what) {
  Error err;
  Connection c(dbus_connection_open_private(address.c_str(), err.get()));
  if (!c) fail(std::string("no se pudo conectar al ") + what + ": " + err.text());
  // Without this, the private connection would end the process when its bus disconnects.
  dbus_connection_set_exit_on_disconnect(c.get(), FALSE);
  Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                             DBUS_INTERFACE_DBUS, "Hello"));
  Message reply(
      dbus_connection_send_with_reply_and_block(c.get(), hello.get(), limit_ms, err.get()));
  const char* name = nullptr;
  if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &name,
                                       DBUS_TYPE_INVALID)) {
    fail(std::string("el ") + what + " no responde: " + err.text());
  }
  // Records the name from Hello here, since the greeting was sent by hand instead of through
  // dbus_bus_register.
  dbus_bus_set_unique_name(c.get(), name);
  return c;
}

Message status_call(const char* method, bool* value, int limit_ms) {
  std::string address = session_bus_address();
  // With no session bus the caller gets a null reply rather than an exception, while a failed
  // connect still throws.
  if (address.empty()) return nullptr;
  Connection c = connect(address, limit_ms, "bus de sesion");
  Message m(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                         DBUS_INTERFACE_PROPERTIES, method));
  const char* iface = "org.a11y.Status";
  const char* prop = "IsEnabled";
  dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop,
                           DBUS_TYPE_INVALID);
  // Only Set passes a value, appended as a boolean variant after the interface and property names,
  // so Get and Set differ by that one argument.
  if (value) {
    DBusMessageIter it, variant;
    dbus_message_iter_init_append(m.get(), &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING,
                                     &variant);
    dbus_bool_t b = *value ? TRUE : FALSE;
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
    dbus_message_iter_close_container(&it, &variant);
  }
  Error err;
  return Message(dbus_connection_send_with_reply_and_block(c.get(), m.get(), limit_ms, err.get()));
}

}  // namespace

std::string unavailable_text(const std::string& reason) {
  return "Accesibilidad no disponible en este escritorio (" + reason + ")";
}

std::string session_bus_address() {
  // An explicit address wins; otherwise, with XDG_RUNTIME_DIR=/run/user/1000, the result is
  // "unix:path=/run/user/1000/bus", and only when that path is a socket.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    std::string path = std::string(dir) + "/bus";
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  }
  return "";
}

void check_accessibility_bus(int limit_ms) {
  std::string address;
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) address = a;
  // The X root property is read only when DISPLAY is set; a missing or empty property leaves the
  // address empty, so the session bus is asked.
  if (address.empty() && std::getenv("DISPLAY")) {
    address = atspi_x11::accessibility_bus_property().value_or("");
  }
  if (address.empty()) {
    std::string session = session_bus_address();
    if (session.empty()) fail("no hay bus de sesion D-Bus");
    Connection c = connect(session, limit_ms, "bus de sesion");
    Message m(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                           "GetAddress"));
    Error err;
    Message reply(dbus_connection_send_with_reply_and_block(c.get(), m.get(), limit_ms, err.get()));
    const char* found = nullptr;
    // A missing reply, a reply without a string, or an empty string all count as no address.
    if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &found,
                                         DBUS_TYPE_INVALID) ||
        !found || !*found) {
      fail("el bus de sesion no da la direccion del bus de accesibilidad: " + err.text());
    }
    address = found;
  }
  // The returned connection is a temporary closed at the end of this statement: getting a Hello
  // reply from the bus within limit_ms is the whole check.
  connect(address, limit_ms, "bus de accesibilidad");
}

std::optional<bool> accessibility_switch(int limit_ms) {
  try {
    Message reply = status_call("Get", nullptr, limit_ms);
    if (!reply) return std::nullopt;
    DBusMessageIter it, variant;
    if (!dbus_message_iter_init(reply.get(), &it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
      return std::nullopt;
    }
    dbus_message_iter_recurse(&it, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) return std::nullopt;
    dbus_bool_t on = FALSE;
    dbus_message_iter_get_basic(&variant, &on);
    return on == TRUE;
  } catch (const UiAutomationError&) {
    return std::nullopt;
  }
}

bool set_accessibility_switch(bool on, int limit_ms) {
  try {
    Message reply = status_call("Set", &on, limit_ms);
    return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
  } catch (const UiAutomationError&) {
    return false;
  }
}

void keep_process_on_session_bus_loss() {
  if (session_bus_address().empty()) return;  // libdbus would try to launch a bus
  Error err;
  // dbus_bus_get returns a reference to the process-wide shared connection; dropping ours leaves
  // that connection open with its new exit setting.
  if (DBusConnection* shared = dbus_bus_get(DBUS_BUS_SESSION, err.get())) {
    dbus_connection_set_exit_on_disconnect(shared, FALSE);
    dbus_connection_unref(shared);
  }
}

}  // namespace tavro_agent::platform::atspi_bus
