/*
 * Answers the calls that reach the fake libclntsh.so from Connection and Statement objects of the
 * client interface, translating binds one way and cells and column descriptions the other. The
 * backend's callbacks carry sessions and statements as void pointers to FakeSession and
 * FakeStatement, which connect and prepare allocate and disconnect and release delete. FakeOci
 * copies the library, loads it and installs this backend once per process, then wraps its control
 * functions. FakeOci::serve stores the session factory under a mutex, and connect reads it there,
 * so it must be set before a client logs in.
 */
#include "support/oracle/fake_oci/fake_client.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <variant>
#include <vector>

#include "providers/database/oracle/client/library_loader.h"
#include "providers/database/oracle/client/oci_api.h"
#include "support/oracle/scripted_client.h"

namespace quorvelin::testsupport::oracle {
namespace {

namespace fs = std::filesystem;
using oc::NativeType;

// Cuts the text to the buffer and terminates it. A capacity of 0 writes nothing, and going through
// "%s" keeps a percent sign in a message from being read as a format.
void put(char* err, std::size_t cap, const std::string& text) {
  if (cap) std::snprintf(err, cap, "%s", text.c_str());
}

/// Describe's view of a column of our interface.
qvfake_column describe_column(const oc::ColumnInfo& c) {
  // Zeroed first, so type_name stays empty for every type but the two SQLT_NTY cases below.
  qvfake_column out{};
  std::snprintf(out.name, sizeof out.name, "%s", c.name.c_str());
  out.precision = c.precision;
  out.scale = c.scale;
  out.nullable = c.nullable ? 1 : 0;
  out.charset_form = SQLCS_IMPLICIT;
  out.size = 4000;
  switch (c.type) {
    case NativeType::VarChar: out.type = SQLT_CHR; break;
    // National types share the code of their plain counterpart and differ only in the character
    // set form, so both must be set together here.
    case NativeType::NVarChar: out.type = SQLT_CHR, out.charset_form = SQLCS_NCHAR; break;
    case NativeType::Char: out.type = SQLT_AFC; break;
    case NativeType::NChar: out.type = SQLT_AFC, out.charset_form = SQLCS_NCHAR; break;
    case NativeType::RowId: out.type = SQLT_RDD; break;
    case NativeType::Raw: out.type = SQLT_BIN, out.size = 2000; break;
    case NativeType::BinaryFloat: out.type = SQLT_IBFLOAT; break;
    case NativeType::BinaryDouble: out.type = SQLT_IBDOUBLE; break;
    case NativeType::Number: out.type = SQLT_NUM; break;
    // Oracle describes FLOAT as a NUMBER of scale -127 with a binary precision. A precision of 0
    // becomes 126, that of a FLOAT declared without one.
    case NativeType::Float:
      out.type = SQLT_NUM, out.scale = -127;
      if (out.precision == 0) out.precision = 126;
      break;
    case NativeType::Date: out.type = SQLT_DAT; break;
    case NativeType::Timestamp: out.type = SQLT_TIMESTAMP; break;
    case NativeType::TimestampTz: out.type = SQLT_TIMESTAMP_TZ; break;
    case NativeType::TimestampLtz: out.type = SQLT_TIMESTAMP_LTZ; break;
    case NativeType::IntervalDs: out.type = SQLT_INTERVAL_DS; break;
    case NativeType::IntervalYm: out.type = SQLT_INTERVAL_YM; break;
    case NativeType::Clob: out.type = SQLT_CLOB; break;
    case NativeType::NClob: out.type = SQLT_CLOB, out.charset_form = SQLCS_NCHAR; break;
    case NativeType::Blob: out.type = SQLT_BLOB; break;
    case NativeType::BFile: out.type = SQLT_BFILEE; break;
    case NativeType::RefCursor: out.type = SQLT_RSET; break;
    case NativeType::Boolean: out.type = SQLT_BOL; break;
    case NativeType::Object:
      // An object column reports its own type's name; the scripts name none.
      out.type = SQLT_NTY, std::snprintf(out.type_name, sizeof out.type_name, "%s", "POINT");
      break;
    case NativeType::XmlType:
      out.type = SQLT_NTY, std::snprintf(out.type_name, sizeof out.type_name, "%s", "XMLTYPE");
      break;
    case NativeType::Long: out.type = SQLT_LNG; break;
    case NativeType::LongRaw: out.type = SQLT_LBI; break;
    case NativeType::Json: out.type = SQLT_JSON; break;
    case NativeType::NativeInteger: out.type = SQLT_INT; break;
    case NativeType::Other: out.type = 127; break;  // a code the layer does not know
  }
  return out;
}

// Turns a bind as the library read it from the caller's buffers into the interface's value. Kinds
// without a case, QVFAKE_NULL_BIND among them, become Null.
oc::BindValue bind_of(const qvfake_value& v) {
  auto dt = [&] {
    return oc::DateTime{v.dt[0], static_cast<std::uint32_t>(v.dt[1]), static_cast<std::uint32_t>(v.dt[2]),
                        static_cast<std::uint32_t>(v.dt[3]), static_cast<std::uint32_t>(v.dt[4]),
                        static_cast<std::uint32_t>(v.dt[5]), static_cast<std::uint32_t>(v.dt[6]), 0, 0};
  };
  switch (v.kind) {
    // The casts choose which alternative of BindValue is built, so a script can tell a 4-byte bind
    // from an 8-byte one.
    case QVFAKE_INT32: return static_cast<std::int32_t>(v.integer);
    case QVFAKE_INT64: return static_cast<std::int64_t>(v.integer);
    case QVFAKE_FLOAT32: return static_cast<float>(v.number);
    case QVFAKE_DOUBLE: return v.number;
    // A zero length leaves data untouched, so the pointer need not be valid then.
    case QVFAKE_TEXT: return v.len ? std::string(v.data, v.len) : std::string();
    case QVFAKE_BYTES: {
      oc::Bytes b;
      if (v.len) b.data.assign(reinterpret_cast<const std::uint8_t*>(v.data),
                               reinterpret_cast<const std::uint8_t*>(v.data) + v.len);
      return b;
    }
    case QVFAKE_DATE: return oc::DateBind{dt()};
    case QVFAKE_TIMESTAMP: return oc::TimestampBind{dt()};
    case QVFAKE_OUT_CLOB: return oc::OutClob{};
    default: return oc::Null{};
  }
}

struct FakeSession {
  std::unique_ptr<oc::Connection> conn;
};

struct FakeStatement {
  std::unique_ptr<oc::Statement> st;
  // Taken at execute. Both describe and the choice of getter in read_cell depend on it.
  std::vector<oc::ColumnInfo> columns;
  // read_cell hands out a pointer into this string, so a value holds only until the next cell is
  // read from the same statement.
  std::string held;  // the last value handed out
  std::optional<std::string> clob;
};

/// Reads one cell through our interface the way its type is read.
void read_cell(FakeStatement& s, unsigned c, qvfake_value* out) {
  auto& st = *s.st;
  try {
    // Nulls are settled before the type is looked at, so the typed getters below run on non-null
    // cells only.
    if (st.is_null(c)) {
      out->kind = QVFAKE_NULL;
      return;
    }
    // A column beyond the known ones, as when columns() threw at execute, is read as text.
    NativeType t = c < s.columns.size() ? s.columns[c].type : NativeType::VarChar;
    switch (t) {
      case NativeType::BinaryFloat:
      case NativeType::BinaryDouble:
        out->kind = QVFAKE_DOUBLE;
        out->number = st.float64(c);
        return;
      case NativeType::Raw:
      case NativeType::Blob:
      case NativeType::LongRaw: {
        auto b = st.bytes(c);
        s.held.assign(b.begin(), b.end());
        out->kind = QVFAKE_BYTES;
        break;
      }
      case NativeType::Date:
      case NativeType::Timestamp:
      case NativeType::TimestampTz:
      case NativeType::TimestampLtz: {
        auto d = st.date_time(c);
        out->kind = QVFAKE_DATETIME;
        // The order is the one the library's dt arrays use: year to second, nanosecond, then the
        // zone's hour and minute.
        std::int32_t v[9] = {d.year,
                             static_cast<std::int32_t>(d.month),
                             static_cast<std::int32_t>(d.day),
                             static_cast<std::int32_t>(d.hour),
                             static_cast<std::int32_t>(d.minute),
                             static_cast<std::int32_t>(d.second),
                             static_cast<std::int32_t>(d.nanosecond),
                             d.tz_hour,
                             d.tz_minute};
        std::memcpy(out->dt, v, sizeof v);
        return;
      }
      case NativeType::Boolean:
        out->kind = QVFAKE_BOOL;
        out->integer = st.boolean(c) ? 1 : 0;
        return;
      default:
        // NUMBER also comes this way: its decimal text goes to the library's own encoder without
        // passing through a double.
        s.held = st.text(c);
        out->kind = QVFAKE_TEXT;
        break;
    }
  } catch (const oc::ClientError& e) {
    // A failing getter spoils this cell alone: the library gives the cell return code 1722 and the
    // fetch goes on.
    s.held = e.what();
    out->kind = QVFAKE_ERROR;
  }
  // Taken after held has its final content, since an assignment may move its storage.
  out->data = s.held.data();
  out->len = s.held.size();
}

// Gives a callback body a C result: 0, or -1 with the exception's text in err, so that no
// std::exception unwinds through the C library's frames.
template <typename F>
int guarded(char* err, std::size_t cap, F&& f) {
  try {
    f();
    return 0;
  } catch (const std::exception& e) {
    put(err, cap, e.what());
    return -1;
  }
}

using SessionFactory = std::function<std::unique_ptr<oc::Connection>(const oc::ConnectParams&)>;

// Allocated and not destroyed, so the factory remains usable while the process exits. It is empty
// until FakeOci::serve sets it.
SessionFactory& served() {
  static SessionFactory* f = new SessionFactory();
  return *f;
}
std::mutex& served_mutex() {
  static std::mutex m;
  return m;
}

// The lambdas capture nothing and so convert to plain function pointers. Their first argument is
// the backend's user pointer, which stays null here.
qvfake_backend make_backend() {
  qvfake_backend b{};
  b.connect = [](void*, const char* user, const char* password, const char* db, int, void** session, char* err,
                 std::size_t cap) {
    return guarded(err, cap, [&] {
      SessionFactory f;
      {
        // The factory is copied under the lock and called after it, so a slow factory, or one that
        // calls serve itself, does not hold up or deadlock the mutex.
        std::scoped_lock lock(served_mutex());
        f = served();
      }
      // The text must start with "ORA-" and the number: set_error_line in the library takes the
      // error code 12541 from it.
      if (!f) throw std::runtime_error("ORA-12541: TNS:no listener");
      oc::ConnectParams p{std::string(user), std::string(password), std::string(db)};
      *session = new FakeSession{f(p)};
    });
  };
  b.disconnect = [](void*, void* session) { delete static_cast<FakeSession*>(session); };
  b.prepare = [](void*, void* session, const char* sql, std::size_t len, void** stmt, char* err, std::size_t cap) {
    return guarded(err, cap, [&] {
      auto* s = static_cast<FakeSession*>(session);
      *stmt = new FakeStatement{s->conn->prepare(std::string(sql, len)), {}, {}, {}};
    });
  };
  b.release = [](void*, void* stmt) { delete static_cast<FakeStatement*>(stmt); };
  b.execute = [](void*, void* stmt, const qvfake_value* binds, unsigned count, char* err, std::size_t cap) {
    return guarded(err, cap, [&] {
      auto* s = static_cast<FakeStatement*>(stmt);
      // The array counts from 0 and bind positions from 1, so binds[0] goes to position 1.
      for (unsigned i = 0; i < count; ++i) s->st->bind(i + 1, bind_of(binds[i]));
      s->st->execute();
      // Cleared before asking, so if columns() throws, the execute still succeeds and describes no
      // columns instead of those of an earlier run.
      s->columns.clear();
      try {
        s->columns = s->st->columns();
      } catch (const oc::ClientError&) {
      }
    });
  };
  b.describe = [](void*, void* stmt, qvfake_column* out, unsigned cap) {
    auto* s = static_cast<FakeStatement*>(stmt);
    unsigned n = 0;
    for (const auto& c : s->columns) {
      if (n == cap) break;
      out[n++] = describe_column(c);
    }
    return n;
  };
  b.fetch = [](void*, void* stmt, char* err, std::size_t cap) {
    int r = 0;
    // The row flag travels in r because the 0 from guarded only means that nothing was thrown. The
    // callback thus returns 1 for a row, 0 at the end and -1 on failure.
    if (guarded(err, cap, [&] { r = static_cast<FakeStatement*>(stmt)->st->fetch() ? 1 : 0; }) != 0) return -1;
    return r;
  };
  b.value = [](void*, void* stmt, unsigned column, qvfake_value* out) {
    read_cell(*static_cast<FakeStatement*>(stmt), column, out);
  };
  b.row_count = [](void*, void* stmt, std::uint64_t* out, char* err, std::size_t cap) {
    return guarded(err, cap, [&] { *out = static_cast<FakeStatement*>(stmt)->st->row_count(); });
  };
  b.out_clob = [](void*, void* stmt, unsigned position, qvfake_value* out) {
    auto* s = static_cast<FakeStatement*>(stmt);
    try {
      s->clob = s->st->out_clob(position);
    } catch (const oc::ClientError&) {
      // This callback has no error buffer, so a CLOB that cannot be had is reported as null.
      s->clob.reset();
    }
    if (!s->clob) {
      out->kind = QVFAKE_NULL;
      return;
    }
    out->kind = QVFAKE_TEXT;
    out->data = s->clob->data();
    out->len = s->clob->size();
  };
  b.commit = [](void*, void* session, char* err, std::size_t cap) {
    return guarded(err, cap, [&] { static_cast<FakeSession*>(session)->conn->commit(); });
  };
  b.rollback = [](void*, void* session, char* err, std::size_t cap) {
    return guarded(err, cap, [&] { static_cast<FakeSession*>(session)->conn->rollback(); });
  };
  // Runs on the breaking thread while another may be inside execute. It has no way to report an
  // error, so a ClientError from the break is dropped.
  b.interrupt = [](void*, void* session) {
    try {
      static_cast<FakeSession*>(session)->conn->break_execution();
    } catch (const oc::ClientError&) {
    }
  };
  return b;
}

}  // namespace

FakeOci& FakeOci::instance() {
  static FakeOci* f = new FakeOci();  // the library stays loaded until exit
  return *f;
}

// Runs through instance(). If a step throws, the static there stays uninitialised and the next
// call to instance() tries again with a new directory.
FakeOci::FakeOci() {
  fs::path built = fs::path(QV_BINARY_DIR) / "oracle_fake" / "libclntsh.so";
  // mkdtemp replaces the X's in place, which is why this is an array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/qv-fake-oci-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary directory for the fake client");
  dir_ = pattern;
  fs::copy_file(built, fs::path(dir_) / "libclntsh.so");
  // RTLD_LOCAL keeps the fake's OCI names from resolving symbols elsewhere in the process, and
  // RTLD_NOW brings out an unresolved symbol here instead of at a later call.
  handle_ = ::dlopen((dir_ + "/libclntsh.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("the fake client does not load: ") + ::dlerror());
  // Static because the library keeps the pointer and not a copy. Installing it also replaces the
  // script backend that the library's constructor may have set.
  static const qvfake_backend backend = make_backend();
  fn<qvfake_set_backend_fn>("qvfake_set_backend")(&backend);
  // The loader opens the same path, so the copy stays until the process ends.
  std::atexit([] {
    std::error_code e;
    // The error_code overload does not throw when the removal fails; an exception leaving an
    // atexit handler would end the process through std::terminate.
    fs::remove_all(FakeOci::instance().dir(), e);
  });
}

// Looks the name up at each call. Nothing checks that F matches the C function's signature, so the
// two must be changed together.
template <typename F>
F FakeOci::fn(const char* name) const {
  auto f = reinterpret_cast<F>(::dlsym(handle_, name));
  if (f == nullptr) throw std::runtime_error(std::string("the fake client lacks ") + name);
  return f;
}

void FakeOci::reset(int major, int minor) { fn<qvfake_reset_fn>("qvfake_reset")(major, minor); }
void FakeOci::set_version(const oc::ClientVersion& v) {
  using F = void (*)(const int*);
  // The library copies exactly five ints in this order.
  int n[5] = {v.version, v.release, v.update, v.port_release, v.port_update};
  fn<F>("qvfake_set_version")(n);
}
long FakeOci::live(unsigned type) const { return fn<qvfake_live_fn>("qvfake_live")(type); }
std::pair<long, std::string> FakeOci::faults() const {
  char first[512] = {0};
  long n = fn<qvfake_faults_fn>("qvfake_faults")(first, sizeof first);
  return {n, first};
}
long FakeOci::calls(const char* name) const { return fn<qvfake_calls_fn>("qvfake_calls")(name); }
void FakeOci::fail(const char* name, int after, int code, const std::string& text) {
  fn<qvfake_fail_fn>("qvfake_fail")(name, after, code, text.c_str());
}
void FakeOci::lob_length(std::uint64_t length) { fn<qvfake_lob_length_fn>("qvfake_lob_length")(length); }
std::string FakeOci::bind_log() const {
  char buf[2048] = {0};
  fn<qvfake_log_fn>("qvfake_bind_log")(buf, sizeof buf);
  return buf;
}
std::string FakeOci::define_log() const {
  char buf[2048] = {0};
  fn<qvfake_log_fn>("qvfake_define_log")(buf, sizeof buf);
  return buf;
}
// Affects later connects only: open sessions keep the connection they were made with.
void FakeOci::serve(SessionFactory factory) {
  std::scoped_lock lock(served_mutex());
  served() = std::move(factory);
}

oc::ContextFactory fake_oci_context_factory(std::shared_ptr<ScriptedServer> server) {
  return [server](const oc::ContextParams& params) -> std::unique_ptr<oc::Context> {
    auto& fake = FakeOci::instance();
    // Builds a scripted context just to ask its version, and sets that before the loader runs and
    // can query the library. Version and factory are process-wide, so the server whose context was
    // created last answers new connects.
    fake.set_version(server->context_factory()(params)->client_version());
    fake.serve(server->session_factory());
    return oc::load_client_library({fake.dir(), params.config_dir});
  };
}

// True only for the exact value "oci"; an unset variable gives false.
bool through_oci() {
  const char* v = std::getenv("QV_ORACLE_CLIENT");
  return v != nullptr && std::strcmp(v, "oci") == 0;
}

}  // namespace quorvelin::testsupport::oracle
