/*
 * Drives Oracle through the OCI function table in Api and offers it as contexts, connections and
 * statements. Work flows from open_context to connect, prepare, bind, execute and fetch, after
 * which the cell accessors read the current row out of arrays that the library filled a batch at a
 * time. The context and its sessions share one Env, while a connection and its statements share
 * one Session, so handles outlive whatever still uses them. Failing calls become ClientError, with
 * text taken from the error handle that the call was given.
 */
#include "providers/database/oracle/client/oci_session.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvelin::providers::oracle_client::oci {
namespace {

// Rows asked for in one array fetch. The per-row arrays in Column and the define buffers are sized
// by it, so the count passed to OCIStmtFetch2 must never exceed it.
constexpr ub4 kRows = kFetchArraySize;
// Marks a slot or column that owns no descriptor, which tells the define step to use a plain byte
// buffer.
constexpr ub4 kDescriptorNone = 0;

// OCI_SUCCESS_WITH_INFO counts as success because the call did its work and only left a notice,
// such as a login with a password that expires soon.
bool ok(sword rc) { return rc == OCI_SUCCESS || rc == OCI_SUCCESS_WITH_INFO; }

/// The record of the last failing call on `handle`; reading it also clears what
/// the library keeps for the next call.
std::string error_text(const Api& api, void* handle, ub4 type, sword rc, const char* call) {
  // An invalid handle cannot be asked for its error record, so the message is built without one.
  if (rc == OCI_INVALID_HANDLE) return fmt::format("OCI call {} was given an invalid handle", call);
  std::array<OraText, 3072> buf{};
  sb4 code = 0;
  sword r = api.OCIErrorGet(handle, 1, nullptr, &code, buf.data(), static_cast<ub4>(buf.size()), type);
  if (r != OCI_SUCCESS) return fmt::format("OCI call {} failed (return code {}) with no error record", call, rc);
  // strnlen stops at the end of the buffer, so a message that fills it without a terminator is
  // still read within bounds.
  std::string text(reinterpret_cast<const char*>(buf.data()), ::strnlen(reinterpret_cast<const char*>(buf.data()),
                                                                          buf.size()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // With an empty message the number alone is reported, padded to five digits: code 942 gives
  // ORA-00942.
  if (text.empty()) text = fmt::format("ORA-{:05}", code);
  return valid_utf8(text);
}

// Keeps the function table beside the handle because the destructor needs it to free that handle.
// Sessions refer to this copy of the table, so it has to live as long as they do.
struct Env {
  Api api;
  OCIEnv* env = nullptr;
  ~Env() {
    if (env) api.OCIHandleFree(env, OCI_HTYPE_ENV);
  }
};

/// A session's handles. Ended, detached and freed once, by whoever lets go last
/// of the connection and its statements.
class Session {
 public:
  explicit Session(std::shared_ptr<Env> env) : env_(std::move(env)), api(env_->api) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Undoes only what open reached: the two flags cover the server calls, and free_handle skips
  // null handles. The session ends while its server is still attached, and err goes last because
  // the calls above it report through it.
  ~Session() {
    if (begun_) api.OCISessionEnd(svc, err, sess, OCI_DEFAULT);
    if (attached_) api.OCIServerDetach(srv, err, OCI_DEFAULT);
    free_handle(sess, OCI_HTYPE_SESSION);
    free_handle(svc, OCI_HTYPE_SVCCTX);
    free_handle(srv, OCI_HTYPE_SERVER);
    free_handle(break_err, OCI_HTYPE_ERROR);
    free_handle(err, OCI_HTYPE_ERROR);
  }

  // Runs after construction, so when a step throws, the destructor of the complete object still
  // cleans up the steps before it. The error handle comes first since every later check reads it.
  void open(const ConnectParams& params) {
    alloc(&err, OCI_HTYPE_ERROR);
    alloc(&break_err, OCI_HTYPE_ERROR);
    alloc(&srv, OCI_HTYPE_SERVER);
    alloc(&svc, OCI_HTYPE_SVCCTX);
    alloc(&sess, OCI_HTYPE_SESSION);
    std::string db = params.connect_descriptor.value_or(std::string());
    check(api.OCIServerAttach(srv, err, reinterpret_cast<const OraText*>(db.data()), static_cast<sb4>(db.size()),
                              OCI_DEFAULT),
          "OCIServerAttach");
    // Set straight after the attach, so that a failure in any later step still detaches the
    // server.
    attached_ = true;
    // The service context must know its server before OCISessionBegin can log in through it.
    check(api.OCIAttrSet(svc, OCI_HTYPE_SVCCTX, srv, 0, OCI_ATTR_SERVER, err), "OCIAttrSet");
    std::string user = params.user.value_or(std::string());
    std::string password = params.password.value_or(std::string());
    // No user and no password: the operating system's (external) credentials.
    bool external = user.empty() && password.empty();
    if (!external) {
      check(api.OCIAttrSet(sess, OCI_HTYPE_SESSION, user.data(), static_cast<ub4>(user.size()), OCI_ATTR_USERNAME,
                           err),
            "OCIAttrSet");
      check(api.OCIAttrSet(sess, OCI_HTYPE_SESSION, password.data(), static_cast<ub4>(password.size()),
                           OCI_ATTR_PASSWORD, err),
            "OCIAttrSet");
    }
    check(api.OCISessionBegin(svc, err, sess, external ? OCI_CRED_EXT : OCI_CRED_RDBMS, OCI_DEFAULT),
          "OCISessionBegin");
    begun_ = true;
    // Ties the logged-in session to the service context; statements and transactions pass only svc
    // and find the session through it.
    check(api.OCIAttrSet(svc, OCI_HTYPE_SVCCTX, sess, 0, OCI_ATTR_SESSION, err), "OCIAttrSet");
  }

  // Reads the error record from err, so it fits only calls that were given err. Allocation and
  // break calls use other handles and build their own errors.
  void check(sword rc, const char* call) {
    if (!ok(rc)) throw ClientError(error_text(api, err, OCI_HTYPE_ERROR, rc, call));
  }

  // Meant to run while another thread is inside a call on this session. That call may be writing
  // to err, so this path reports through break_err alone.
  void interrupt() {
    // Keeps two breaks from sharing break_err or mixing their break and reset pairs. It does not
    // wait for the running statement, which never takes this lock.
    std::scoped_lock lock(break_mutex_);
    sword rc = api.OCIBreak(svc, break_err);
    if (!ok(rc)) throw ClientError(error_text(api, break_err, OCI_HTYPE_ERROR, rc, "OCIBreak"));
    rc = api.OCIReset(svc, break_err);
    if (!ok(rc)) throw ClientError(error_text(api, break_err, OCI_HTYPE_ERROR, rc, "OCIReset"));
  }

  // The caller owns the result and must hand it back to free_descriptor with the same type. Errors
  // are read from the environment handle, which is the parent given to the allocation.
  void* alloc_descriptor(ub4 type) {
    void* d = nullptr;
    sword rc = api.OCIDescriptorAlloc(env_->env, &d, type, 0, nullptr);
    if (!ok(rc) || d == nullptr) {
      throw ClientError(error_text(api, env_->env, OCI_HTYPE_ENV, rc, "OCIDescriptorAlloc"));
    }
    return d;
  }
  void free_descriptor(void* d, ub4 type) {
    if (d) api.OCIDescriptorFree(d, type);
  }

 private:
  // Declared ahead of api because members are initialised in declaration order and api refers into
  // the object that env_ holds.
  std::shared_ptr<Env> env_;

 public:
  const Api& api;
  OCIError* err = nullptr;
  OCIError* break_err = nullptr;  // breaks come from another thread
  OCIServer* srv = nullptr;
  OCISvcCtx* svc = nullptr;
  OCISession* sess = nullptr;

 private:
  template <typename T>
  void alloc(T** out, ub4 type) {
    void* h = nullptr;
    sword rc = api.OCIHandleAlloc(env_->env, &h, type, 0, nullptr);
    // Read from the environment handle, since the first handle allocated is err itself and no
    // error handle exists yet.
    if (!ok(rc) || h == nullptr) throw ClientError(error_text(api, env_->env, OCI_HTYPE_ENV, rc, "OCIHandleAlloc"));
    *out = static_cast<T*>(h);
  }
  template <typename T>
  void free_handle(T*& h, ub4 type) {
    if (h) api.OCIHandleFree(h, type);
    h = nullptr;
  }

  bool attached_ = false;
  bool begun_ = false;
  std::mutex break_mutex_;
};

// Pairs what the caller is told about a column with how its cells are fetched. A dtype other than
// 0 selects descriptors, and otherwise width bytes are set aside for each row.
struct TypeInfo {
  NativeType type;
  const char* name;
  ub2 dty;       // what the define asks for; 0 when the column is not fetched
  ub4 dtype;     // descriptor type for descriptor defines
  sb4 width;     // bytes per row for plain defines
};

// Chooses the reported type and the fetch format for one described column. Text widths come from
// the size in bytes: 100 gives 400, 0 gives 1, and 32767 would give 131068 but is held to 65535,
// the largest length a ub2 entry in rlen can state. A code with no case throws, which makes the
// whole execute fail.
TypeInfo type_info(ub2 code, ub1 form, sb2 precision, sb1 scale, ub2 size, const std::string& type_name,
                   const std::string& column) {
  bool nchar = form == SQLCS_NCHAR;
  // Text defines leave room for conversion into UTF-8 (up to 4 bytes each).
  sb4 text_width = std::min<sb4>(std::max<sb4>(sb4{size} * 4, 1), 65535);
  switch (code) {
    case SQLT_CHR:
      return {nchar ? NativeType::NVarChar : NativeType::VarChar, nchar ? "NVARCHAR2" : "VARCHAR2", SQLT_CHR, 0,
              text_width};
    case SQLT_AFC:
      return {nchar ? NativeType::NChar : NativeType::Char, nchar ? "NCHAR" : "CHAR", SQLT_CHR, 0, text_width};
    case SQLT_NUM:
      // A FLOAT column is described as a NUMBER with scale -127 and a precision above 0, while a
      // NUMBER declared without precision has the same scale and precision 0. The 22 bytes hold a
      // length byte and up to 21 bytes of number.
      if (scale == -127 && precision > 0) return {NativeType::Float, "FLOAT", SQLT_VNU, 0, 22};
      return {NativeType::Number, "NUMBER", SQLT_VNU, 0, 22};
    case SQLT_INT: return {NativeType::NativeInteger, "INTEGER", SQLT_VNU, 0, 22};
    // The described size is no guide for LONG, so the cell gets the widest buffer allowed here. A
    // cell marked as truncated is refused by readable and not returned short.
    case SQLT_LNG: return {NativeType::Long, "LONG", SQLT_CHR, 0, 65535};
    case SQLT_RID:
    case SQLT_RDD: return {NativeType::RowId, "ROWID", SQLT_CHR, 0, 4000};
    case SQLT_UROWID: return {NativeType::RowId, "UROWID", SQLT_CHR, 0, 4000};
    case SQLT_DAT: return {NativeType::Date, "DATE", SQLT_DAT, 0, 7};
    case SQLT_BIN: return {NativeType::Raw, "RAW", SQLT_BIN, 0, std::max<sb4>(size, 1)};
    case SQLT_LBI: return {NativeType::LongRaw, "LONG RAW", SQLT_BIN, 0, 65535};
    // Both binary types are fetched as 8-byte doubles, so the accessors need one case for them;
    // widening a float to a double loses nothing.
    case SQLT_IBFLOAT: return {NativeType::BinaryFloat, "BINARY_FLOAT", SQLT_BDOUBLE, 0, 8};
    case SQLT_IBDOUBLE: return {NativeType::BinaryDouble, "BINARY_DOUBLE", SQLT_BDOUBLE, 0, 8};
    case SQLT_NTY:
      // A dty of 0 keeps the column in the list but leaves it without a define. Its row can still
      // be fetched, and only reading that cell throws.
      if (type_name == "XMLTYPE") return {NativeType::XmlType, "XMLTYPE", 0, 0, 0};
      return {NativeType::Object, "OBJECT", 0, 0, 0};
    case SQLT_REF: return {NativeType::Object, "REF", 0, 0, 0};
    // The define buffer for a descriptor type is an array of pointers, so the width is that of a
    // pointer and not of the data.
    case SQLT_CLOB:
      return {nchar ? NativeType::NClob : NativeType::Clob, nchar ? "NCLOB" : "CLOB", SQLT_CLOB, OCI_DTYPE_LOB,
              sizeof(void*)};
    case SQLT_BLOB: return {NativeType::Blob, "BLOB", SQLT_BLOB, OCI_DTYPE_LOB, sizeof(void*)};
    case SQLT_BFILEE: return {NativeType::BFile, "BFILE", 0, 0, 0};
    case SQLT_RSET: return {NativeType::RefCursor, "REF CURSOR", 0, 0, 0};
    case SQLT_JSON: throw ClientError(kJsonUnsupported);
    case SQLT_TIMESTAMP:
      return {NativeType::Timestamp, "TIMESTAMP", SQLT_TIMESTAMP, OCI_DTYPE_TIMESTAMP, sizeof(void*)};
    case SQLT_TIMESTAMP_TZ:
      return {NativeType::TimestampTz, "TIMESTAMP WITH TIME ZONE", SQLT_TIMESTAMP_TZ, OCI_DTYPE_TIMESTAMP_TZ,
              sizeof(void*)};
    case SQLT_TIMESTAMP_LTZ:
      return {NativeType::TimestampLtz, "TIMESTAMP WITH LOCAL TIME ZONE", SQLT_TIMESTAMP_LTZ,
              OCI_DTYPE_TIMESTAMP_LTZ, sizeof(void*)};
    // Intervals have no structured accessor, so the library converts them to text in a 64-byte
    // cell.
    case SQLT_INTERVAL_YM: return {NativeType::IntervalYm, "INTERVAL YEAR TO MONTH", SQLT_CHR, 0, 64};
    case SQLT_INTERVAL_DS: return {NativeType::IntervalDs, "INTERVAL DAY TO SECOND", SQLT_CHR, 0, 64};
    case SQLT_BOL: return {NativeType::Boolean, "BOOLEAN", SQLT_INT, 0, 4};
    default: break;
  }
  throw ClientError(fmt::format("unsupported Oracle type code {} in column \"{}\"", code, valid_utf8(column)));
}

// One result column with its fetch storage. Either buf or descs is filled, never both, and ind,
// rlen and rcode run parallel to it by row. The library holds the addresses of these arrays from
// the define on, so a Column must not move or be resized between fetches.
struct Column {
  ColumnInfo info;
  TypeInfo type{};
  std::vector<unsigned char> buf;
  std::vector<void*> descs;
  std::array<sb2, kRows> ind{};
  std::array<ub2, kRows> rlen{};
  std::array<ub2, kRows> rcode{};
};

// The memory behind one bind. OCIBindByPos records the addresses of the value and of ind, and
// execute uses them later, so the slot lives on the heap and stays in binds_ until it is replaced.
struct BindSlot {
  std::vector<unsigned char> data;
  void* desc = nullptr;
  ub4 dtype = kDescriptorNone;
  sb2 ind = 0;
  bool out_clob = false;
};

// Two upper-case digits per byte, high half first: the bytes 31 and 160 give "1FA0".
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// One prepared statement that can be bound and executed repeatedly. Holding the Session by shared
// pointer lets it outlive the connection that made it.
class OciStatement final : public Statement {
 public:
  OciStatement(std::shared_ptr<Session> s, const std::string& sql) : s_(std::move(s)) {
    s_->check(s_->api.OCIStmtPrepare2(s_->svc, &stmt_, s_->err, reinterpret_cast<const OraText*>(sql.data()),
                                      static_cast<ub4>(sql.size()), nullptr, 0, OCI_NTV_SYNTAX, OCI_DEFAULT),
              "OCIStmtPrepare2");
  }

  // Descriptors are freed by hand because the containers hold them as bare pointers. This happens
  // before the members go, while s_ still keeps the session open.
  ~OciStatement() override {
    clear_columns();
    for (auto& [pos, slot] : binds_) s_->free_descriptor(slot->desc, slot->dtype);
    if (stmt_) s_->api.OCIStmtRelease(stmt_, s_->err, nullptr, 0, OCI_DEFAULT);
  }

  // Builds a fresh slot, binds it, and only then replaces the slot held for that position. If any
  // step throws, the earlier bind and its memory stay in place. Positions count from 1.
  void bind(std::uint32_t position, const BindValue& value) override {
    if (position == 0) throw ClientError("DPI-1009: zero-based position is not valid");
    auto slot = std::make_unique<BindSlot>();
    ub2 dty = SQLT_CHR;
    void* valuep = nullptr;
    sb4 size = 0;
    auto plain = [&](const void* p, std::size_t n, ub2 type) {
      // The bind call takes the size as a signed 32-bit number, so a longer value would turn
      // negative in the cast below.
      if (n > 0x7fffffff) throw ClientError("bind value too large");
      slot->data.assign(static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
      valuep = slot->data.empty() ? nullptr : slot->data.data();
      size = static_cast<sb4>(n);
      dty = type;
    };
    // Frees the new slot's descriptor if anything below fails.
    struct Guard {
      Session& s;
      std::unique_ptr<BindSlot>& slot;
      // Once the slot has moved into binds_ this pointer is null and nothing is freed. The guard
      // is declared after slot, so it runs while the slot still exists.
      ~Guard() {
        if (slot) s.free_descriptor(slot->desc, slot->dtype);
      }
    } guard{*s_, slot};
    // Binds the address of the slot's pointer, not the descriptor itself, which is why size is
    // that of a pointer.
    auto with_descriptor = [&](ub4 dtype, ub2 type) {
      slot->desc = s_->alloc_descriptor(dtype);
      slot->dtype = dtype;
      valuep = &slot->desc;
      size = sizeof(void*);
      dty = type;
    };
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            // A NULL of no known type goes as VARCHAR2(1).
            static const char kSpace = ' ';
            plain(&kSpace, 1, SQLT_CHR);
            // An indicator of -1 makes the library send NULL and ignore the space.
            slot->ind = -1;
          } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
            plain(&v, sizeof v, SQLT_INT);
          } else if constexpr (std::is_same_v<T, float>) {
            plain(&v, sizeof v, SQLT_BFLOAT);
          } else if constexpr (std::is_same_v<T, double>) {
            plain(&v, sizeof v, SQLT_BDOUBLE);
          } else if constexpr (std::is_same_v<T, std::string>) {
            plain(v.data(), v.size(), SQLT_CHR);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            plain(v.data.data(), v.data.size(), SQLT_BIN);
          } else if constexpr (std::is_same_v<T, DateBind>) {
            const auto& d = v.value;
            // These ranges also protect the packing below, where each field has to fit one
            // unsigned byte.
            if (d.year < -4712 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 ||
                d.hour > 23 || d.minute > 59 || d.second > 59) {
              throw ClientError(fmt::format("invalid DATE bind value {:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year,
                                            d.month, d.day, d.hour, d.minute, d.second));
            }
            // DATE keeps century and year with 100 added, and the time fields with 1 added. The
            // year 2024 becomes 120 and 124, and 13:05:09 becomes 14, 6, 10. Division truncates
            // toward zero, so -4712 splits into -47 and -12 and is stored as 53 and 88.
            int century = d.year / 100, year = d.year % 100;
            std::array<unsigned char, 7> b = {static_cast<unsigned char>(century + 100),
                                              static_cast<unsigned char>(year + 100),
                                              static_cast<unsigned char>(d.month),
                                              static_cast<unsigned char>(d.day),
                                              static_cast<unsigned char>(d.hour + 1),
                                              static_cast<unsigned char>(d.minute + 1),
                                              static_cast<unsigned char>(d.second + 1)};
            plain(b.data(), b.size(), SQLT_DAT);
          } else if constexpr (std::is_same_v<T, TimestampBind>) {
            const auto& d = v.value;
            if (d.year < -4712 || d.year > 9999) {
              throw ClientError(fmt::format("invalid TIMESTAMP bind value: the year {} is out of range", d.year));
            }
            with_descriptor(OCI_DTYPE_TIMESTAMP, SQLT_TIMESTAMP);
            // Each field is capped at 255 before narrowing. A plain cast would wrap a month of 257
            // to 1 and bind a wrong but valid date, whereas 255 stays out of range.
            s_->check(s_->api.OCIDateTimeConstruct(
                          s_->sess, s_->err, static_cast<OCIDateTime*>(slot->desc), static_cast<sb2>(d.year),
                          static_cast<ub1>(std::min<std::uint32_t>(d.month, 255)),
                          static_cast<ub1>(std::min<std::uint32_t>(d.day, 255)),
                          static_cast<ub1>(std::min<std::uint32_t>(d.hour, 255)),
                          static_cast<ub1>(std::min<std::uint32_t>(d.minute, 255)),
                          static_cast<ub1>(std::min<std::uint32_t>(d.second, 255)), d.nanosecond, nullptr, 0),
                      "OCIDateTimeConstruct");
          } else if constexpr (std::is_same_v<T, OutClob>) {
            with_descriptor(OCI_DTYPE_LOB, SQLT_CLOB);
            slot->out_clob = true;
          }
        },
        value);
    OCIBind* handle = nullptr;
    s_->check(s_->api.OCIBindByPos(stmt_, &handle, s_->err, position, valuep, size, dty, &slot->ind, nullptr,
                                   nullptr, 0, nullptr, OCI_DEFAULT),
              "OCIBindByPos");
    // By now the library points at the new slot, so the old descriptor can be freed and the old
    // slot destroyed by the assignment.
    auto& held = binds_[position];
    if (held) s_->free_descriptor(held->desc, held->dtype);
    held = std::move(slot);
  }

  // Runs the statement with the current binds and, for a query, prepares the columns for fetch.
  // Results of the previous run are dropped first, so their cells cannot be read afterwards.
  void execute() override {
    clear_columns();
    // Stays false until everything below has worked. After a failure the accessors therefore throw
    // and do not show a half-described result.
    executed_ = false;
    ub2 type = 0;
    s_->check(s_->api.OCIAttrGet(stmt_, OCI_HTYPE_STMT, &type, nullptr, OCI_ATTR_STMT_TYPE, s_->err), "OCIAttrGet");
    // A query executes with 0 iterations because no defines exist yet to receive rows; other
    // statements need 1 to run at all.
    query_ = type == OCI_STMT_SELECT;
    // OCI_DEFAULT: nothing commits on its own.
    s_->check(s_->api.OCIStmtExecute(s_->svc, stmt_, s_->err, query_ ? 0 : 1, 0, nullptr, nullptr, OCI_DEFAULT),
              "OCIStmtExecute");
    if (query_) describe_and_define();
    executed_ = true;
    batch_rows_ = 0;
    row_ = 0;
    has_row_ = false;
    done_ = false;
    pending_error_.reset();
  }

  std::vector<ColumnInfo> columns() override {
    require_executed();
    std::vector<ColumnInfo> out;
    out.reserve(columns_.size());
    for (auto& c : columns_) out.push_back(c->info);
    return out;
  }

  // Steps through the current batch and asks the server for another only when that is used up.
  // Returns false at the end and for statements that are not queries. After a false or a throw
  // from the fetch itself, no row is current.
  bool fetch() override {
    require_executed();
    if (!query_) return false;
    // With 3 rows in the batch, row_ moves from 0 to 1 and 2 here; the next call finds 3 < 3 false
    // and goes on to fetch.
    if (has_row_ && row_ + 1 < batch_rows_) {
      ++row_;
      return true;
    }
    has_row_ = false;
    // An error that arrived together with rows is raised once those rows are used up. Later calls
    // then return false.
    if (pending_error_) {
      auto e = std::move(*pending_error_);
      pending_error_.reset();
      done_ = true;
      throw ClientError(e);
    }
    if (done_) return false;
    sword rc = s_->api.OCIStmtFetch2(stmt_, s_->err, kRows, OCI_FETCH_NEXT, 0, OCI_DEFAULT);
    std::optional<std::string> failure;
    if (rc == OCI_NO_DATA) {
      // The last batch may hold rows as well: a fetch that finds 30 rows before the end reports no
      // data with got at 30. They are still served, because done_ is tested only after the batch
      // is used up.
      done_ = true;
    } else if (rc == OCI_SUCCESS_WITH_INFO) {
      // Per-column codes say which cells failed; the record is only a summary.
      (void)error_text(s_->api, s_->err, OCI_HTYPE_ERROR, rc, "OCIStmtFetch2");
    } else if (rc != OCI_SUCCESS) {
      // The text is taken now because the OCIAttrGet below uses the same error handle and would
      // disturb the record.
      failure = error_text(s_->api, s_->err, OCI_HTYPE_ERROR, rc, "OCIStmtFetch2");
    }
    ub4 got = 0;
    if (rc != OCI_INVALID_HANDLE) {
      s_->check(s_->api.OCIAttrGet(stmt_, OCI_HTYPE_STMT, &got, nullptr, OCI_ATTR_ROWS_FETCHED, s_->err),
                "OCIAttrGet");
    }
    if (failure) {
      // Rows that came before the failure are still delivered.
      if (got == 0) {
        // With no rows to deliver first the error is thrown at once, and done_ stops later calls
        // from fetching again.
        done_ = true;
        throw ClientError(*failure);
      }
      pending_error_ = std::move(failure);
    }
    batch_rows_ = std::min<ub4>(got, kRows);
    row_ = 0;
    has_row_ = batch_rows_ > 0;
    if (!has_row_ && pending_error_) return fetch();
    return has_row_;
  }

  std::uint32_t value_count() override {
    // Called only for its checks; with any set it returns null and ignores the column number.
    current(0, true);
    return static_cast<std::uint32_t>(columns_.size());
  }

  bool is_null(std::uint32_t c) override {
    auto& col = *current(c);
    // No indicator was ever written for a column without a define, so it is reported as not null
    // and reading it throws.
    if (col.type.dty == 0) return false;
    return col.ind[row_] == -1;
  }

  // Renders the cell by its fetch format, not by its declared type. RAW and BLOB come out as hex,
  // and dates and timestamps as whole seconds, without fraction or zone offset.
  std::string text(std::uint32_t c) override {
    auto& col = readable(c);
    const unsigned char* cell = col.buf.data() + std::size_t{row_} * col.type.width;
    switch (col.type.dty) {
      // Cells are not terminated, so rlen gives the length. A cell starts at row times width: row
      // 3 of a NUMBER column starts at byte 66.
      case SQLT_CHR: return std::string(reinterpret_cast<const char*>(cell), col.rlen[row_]);
      case SQLT_VNU: return number_text(cell);
      case SQLT_BDOUBLE: {
        double v;
        std::memcpy(&v, cell, sizeof v);
        char buf[64];
        // Without a format argument to_chars gives the shortest text that reads back as the same
        // double, regardless of locale.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        return std::string(buf, r.ptr);
      }
      case SQLT_BIN: return hex(cell, col.rlen[row_]);
      case SQLT_INT: {
        std::int32_t v;
        std::memcpy(&v, cell, sizeof v);
        return v ? "TRUE" : "FALSE";
      }
      case SQLT_CLOB: return read_lob(col.descs[row_], true, col.info.type == NativeType::NClob);
      case SQLT_BLOB: {
        auto b = read_lob(col.descs[row_], false, false);
        return hex(reinterpret_cast<const unsigned char*>(b.data()), b.size());
      }
      default: {
        auto v = date_time(c);
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", v.year, v.month, v.day, v.hour, v.minute, v.second);
      }
    }
  }

  double float64(std::uint32_t c) override {
    auto& col = readable(c);
    const unsigned char* cell = col.buf.data() + std::size_t{row_} * col.type.width;
    if (col.type.dty == SQLT_BDOUBLE) {
      double v;
      std::memcpy(&v, cell, sizeof v);
      return v;
    }
    // NUMBER is decimal, so it goes through its exact decimal text and is rounded once, by strtod.
    if (col.type.dty == SQLT_VNU) return std::strtod(number_text(cell).c_str(), nullptr);
    throw ClientError("DPI-1014: conversion to a float is not supported");
  }

  std::vector<std::uint8_t> bytes(std::uint32_t c) override {
    auto& col = readable(c);
    const unsigned char* cell = col.buf.data() + std::size_t{row_} * col.type.width;
    if (col.type.dty == SQLT_BIN || col.type.dty == SQLT_CHR) return {cell, cell + col.rlen[row_]};
    if (col.type.dty == SQLT_BLOB || col.type.dty == SQLT_CLOB) {
      auto b = read_lob(col.descs[row_], col.type.dty == SQLT_CLOB, col.info.type == NativeType::NClob);
      return {b.begin(), b.end()};
    }
    throw ClientError("DPI-1014: conversion to bytes is not supported");
  }

  DateTime date_time(std::uint32_t c) override {
    auto& col = readable(c);
    DateTime out;
    if (col.type.dty == SQLT_DAT) {
      const unsigned char* d = col.buf.data() + std::size_t{row_} * col.type.width;
      // Reverses the packing used for DATE binds: 120 and 124 give 20 * 100 + 24 = 2024, and 53
      // and 88 give -4700 - 12 = -4712.
      out.year = (int{d[0]} - 100) * 100 + (int{d[1]} - 100);
      out.month = d[2];
      out.day = d[3];
      out.hour = d[4] - 1u;
      out.minute = d[5] - 1u;
      out.second = d[6] - 1u;
      return out;
    }
    if (col.type.dtype == OCI_DTYPE_TIMESTAMP || col.type.dtype == OCI_DTYPE_TIMESTAMP_TZ ||
        col.type.dtype == OCI_DTYPE_TIMESTAMP_LTZ) {
      auto* t = static_cast<OCIDateTime*>(col.descs[row_]);
      sb2 yr = 0;
      ub1 mo = 0, dy = 0, hr = 0, mi = 0, ss = 0;
      ub4 fs = 0;
      s_->check(s_->api.OCIDateTimeGetDate(s_->sess, s_->err, t, &yr, &mo, &dy), "OCIDateTimeGetDate");
      s_->check(s_->api.OCIDateTimeGetTime(s_->sess, s_->err, t, &hr, &mi, &ss, &fs), "OCIDateTimeGetTime");
      out = {yr, mo, dy, hr, mi, ss, fs, 0, 0};
      // A plain TIMESTAMP carries no zone, so the offset is asked for only with the other two
      // types and otherwise stays 0.
      if (col.type.dtype != OCI_DTYPE_TIMESTAMP) {
        sb1 th = 0, tm = 0;
        s_->check(s_->api.OCIDateTimeGetTimeZoneOffset(s_->sess, s_->err, t, &th, &tm),
                  "OCIDateTimeGetTimeZoneOffset");
        out.tz_hour = th;
        out.tz_minute = tm;
      }
      return out;
    }
    throw ClientError("DPI-1014: conversion to a date is not supported");
  }

  bool boolean(std::uint32_t c) override {
    auto& col = readable(c);
    if (col.type.dty != SQLT_INT) throw ClientError("DPI-1014: conversion to a boolean is not supported");
    std::int32_t v;
    std::memcpy(&v, col.buf.data() + std::size_t{row_} * col.type.width, sizeof v);
    return v != 0;
  }

  // For a query this counts rows fetched from the server so far, which includes rows of the
  // current batch the caller has not reached yet.
  std::uint64_t row_count() override {
    require_executed();
    oraub8 n = 0;
    s_->check(s_->api.OCIAttrGet(stmt_, OCI_HTYPE_STMT, &n, nullptr, OCI_ATTR_UB8_ROW_COUNT, s_->err), "OCIAttrGet");
    return n;
  }

  // Reads a CLOB that the statement wrote to a bound locator. An empty optional means the
  // statement returned NULL, while an empty CLOB gives an empty string.
  std::optional<std::string> out_clob(std::uint32_t position) override {
    require_executed();
    auto it = binds_.find(position);
    if (it == binds_.end() || !it->second->out_clob) {
      throw ClientError("DPI-1010: no output CLOB bound at that position");
    }
    if (it->second->ind == -1) return std::nullopt;
    return read_lob(it->second->desc, true, false);
  }

 private:
  void require_executed() const {
    if (!executed_) throw ClientError("DPI-1004: statement was not executed");
  }

  // Checks the state before the index, so a call made too early is reported as such even when the
  // column number is wrong too.
  Column* current(std::uint32_t c, bool any = false) {
    require_executed();
    if (!has_row_) throw ClientError("DPI-1029: no row fetched");
    if (any) return nullptr;
    if (c >= columns_.size()) throw ClientError("DPI-1007: no value at that column");
    return columns_[c].get();
  }

  // The gate for all value accessors: it passes only a cell that was defined, is not NULL and
  // arrived whole. Callers can then use the buffers at row_ without further checks.
  Column& readable(std::uint32_t c) {
    auto& col = *current(c);
    if (col.type.dty == 0) {
      throw ClientError(fmt::format("DPI-1014: values of type {} are not fetched", col.info.type_name));
    }
    if (col.ind[row_] == -1) throw ClientError("DPI-1014: the value is NULL");
    ub2 code = col.rcode[row_];
    if (code == 1406) throw ClientError("ORA-01406: fetched column value was truncated");
    // 1405 is Oracle's code for a fetched NULL, which the indicator test has already dealt with,
    // so it is not treated as a failure.
    if (code != 0 && code != 1405) {
      throw ClientError(fmt::format("ORA-{:05}: the value of column \"{}\" could not be fetched", code,
                                    valid_utf8(col.info.name)));
    }
    return col;
  }

  // Reads the whole LOB piece by piece into memory. Length and offset count characters for
  // character LOBs and bytes for binary ones. An empty LOB skips the loop and gives an empty
  // string.
  std::string read_lob(void* locator, bool is_char, bool nchar) {
    auto* loc = static_cast<OCILobLocator*>(locator);
    oraub8 length = 0;
    s_->check(s_->api.OCILobGetLength2(s_->svc, s_->err, loc, &length), "OCILobGetLength2");
    // For character LOBs this compares characters with a byte limit, so it catches only the
    // certain cases early; the test inside the loop counts real bytes.
    if (length > kMaxLobBytes) {
      throw ClientError(fmt::format("the LOB holds {} {}, more than the {} bytes read whole", length,
                                    is_char ? "characters" : "bytes", kMaxLobBytes));
    }
    std::string out;
    // Reserves a few chunks at most, so that a large stated length does not claim all its memory
    // before any data arrives.
    out.reserve(static_cast<std::size_t>(std::min<oraub8>(length, kLobChunk * 4)));
    // A character of UTF-8 takes up to four bytes.
    std::vector<unsigned char> buf(static_cast<std::size_t>(is_char ? kLobChunk * 4 : kLobChunk));
    // LOB offsets start at 1. With a length of 5, one read of all 5 moves the offset to 6 and ends
    // the loop.
    oraub8 offset = 1;
    while (offset <= length) {
      // Only one amount goes in as non-zero, and that chooses the unit. On return byte_amount
      // holds the bytes written, and for character data char_amount holds the characters read.
      oraub8 byte_amount = is_char ? 0 : kLobChunk;
      oraub8 char_amount = is_char ? kLobChunk : 0;
      sword rc = s_->api.OCILobRead2(s_->svc, s_->err, loc, &byte_amount, &char_amount, offset, buf.data(),
                                     buf.size(), OCI_ONE_PIECE, nullptr, nullptr, 0,
                                     static_cast<ub1>(nchar ? SQLCS_NCHAR : SQLCS_IMPLICIT));
      if (rc == OCI_NO_DATA) break;
      s_->check(rc, "OCILobRead2");
      if (byte_amount == 0 || byte_amount > buf.size()) break;
      if (out.size() + byte_amount > kMaxLobBytes) {
        throw ClientError(fmt::format("the LOB holds more than the {} bytes read whole", kMaxLobBytes));
      }
      out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(byte_amount));
      // Must advance in the same unit as offset: 3 characters that took 7 bytes move it by 3,
      // since moving it by 7 would skip text.
      offset += is_char ? char_amount : byte_amount;
      if (is_char && char_amount == 0) break;
    }
    return out;
  }

  // Works in two passes: the first describes each column, the second gives fetchable ones their
  // buffers. It needs an executed statement, because the column list is read from the statement
  // handle.
  void describe_and_define() {
    ub4 count = 0;
    s_->check(s_->api.OCIAttrGet(stmt_, OCI_HTYPE_STMT, &count, nullptr, OCI_ATTR_PARAM_COUNT, s_->err),
              "OCIAttrGet");
    for (ub4 i = 1; i <= count; ++i) {
      void* param = nullptr;
      s_->check(s_->api.OCIParamGet(stmt_, OCI_HTYPE_STMT, s_->err, &param, i), "OCIParamGet");
      // Each parameter descriptor is freed at the end of its turn, also when type_info throws for
      // a type it does not support.
      struct ParamGuard {
        Session& s;
        void* p;
        ~ParamGuard() { s.free_descriptor(p, OCI_DTYPE_PARAM); }
      } guard{*s_, param};
      auto get = [&](void* out, ub4 attr, ub4* size = nullptr) {
        s_->check(s_->api.OCIAttrGet(param, OCI_DTYPE_PARAM, out, size, attr, s_->err), "OCIAttrGet");
      };
      ub2 code = 0, size = 0;
      // The library writes through an untyped pointer, so the width of each variable must match
      // its attribute. Precision is two bytes wide when described from an executed statement.
      sb2 precision = 0;
      sb1 scale = 0;
      ub1 nullable = 1, form = 0;
      get(&code, OCI_ATTR_DATA_TYPE);
      get(&size, OCI_ATTR_DATA_SIZE);
      get(&precision, OCI_ATTR_PRECISION);
      get(&scale, OCI_ATTR_SCALE);
      get(&nullable, OCI_ATTR_IS_NULL);
      get(&form, OCI_ATTR_CHARSET_FORM);
      const char* name = nullptr;
      ub4 name_len = 0;
      get(&name, OCI_ATTR_NAME, &name_len);
      std::string type_name;
      if (code == SQLT_NTY) {
        const char* tn = nullptr;
        ub4 tn_len = 0;
        get(&tn, 8 /* OCI_ATTR_TYPE_NAME */, &tn_len);
        if (tn) type_name.assign(tn, tn_len);
      }
      auto col = std::make_unique<Column>();
      // The name comes as a pointer and a length, not as a terminated string, and is copied here
      // before the parameter is freed.
      col->info.name = valid_utf8(std::string_view(name ? name : "", name ? name_len : 0));
      col->type = type_info(code, form, precision, scale, size, type_name, col->info.name);
      col->info.type = col->type.type;
      col->info.precision = precision;
      col->info.scale = scale;
      col->info.nullable = nullable != 0;
      col->info.type_name = type_name.empty() ? col->type.name : type_name;
      col->info.size = size;
      columns_.push_back(std::move(col));
    }
    for (ub4 i = 0; i < columns_.size(); ++i) {
      auto& col = *columns_[i];
      if (col.type.dty == 0) continue;  // not fetchable here (objects, cursors, files)
      void* valuep;
      if (col.type.dtype != kDescriptorNone) {
        // Filled with nulls first, so if an allocation fails partway, clear_columns can free those
        // made and skip the rest.
        col.descs.assign(kRows, nullptr);
        for (auto& d : col.descs) d = s_->alloc_descriptor(col.type.dtype);
        valuep = col.descs.data();
      } else {
        col.buf.assign(std::size_t{kRows} * static_cast<std::size_t>(col.type.width), 0);
        valuep = col.buf.data();
      }
      OCIDefine* define = nullptr;
      // Positions count from 1 while columns_ counts from 0. The library keeps these addresses and
      // writes a batch into them on every fetch.
      s_->check(s_->api.OCIDefineByPos(stmt_, &define, s_->err, i + 1, valuep, col.type.width, col.type.dty,
                                       col.ind.data(), col.rlen.data(), col.rcode.data(), OCI_DEFAULT),
                "OCIDefineByPos");
    }
  }

  // The type must still be known when a descriptor is freed, so this runs before the columns are
  // destroyed. It also cleans up after a describe that failed halfway.
  void clear_columns() {
    for (auto& c : columns_)
      for (void* d : c->descs) s_->free_descriptor(d, c->type.dtype);
    columns_.clear();
  }

  std::shared_ptr<Session> s_;
  OCIStmt* stmt_ = nullptr;
  std::map<std::uint32_t, std::unique_ptr<BindSlot>> binds_;
  std::vector<std::unique_ptr<Column>> columns_;
  bool executed_ = false;
  bool query_ = false;
  bool has_row_ = false;
  // The server has nothing more to give; rows of the last batch may still be waiting.
  bool done_ = false;
  // Rows held in the buffers, with row_ as the index of the current one. row_ is valid only while
  // has_row_ is true.
  ub4 batch_rows_ = 0;
  ub4 row_ = 0;
  std::optional<std::string> pending_error_;
};

// A thin handle on the Session it shares with its statements, so destroying it does not log out
// while a statement remains.
class OciConnection final : public Connection {
 public:
  explicit OciConnection(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  std::unique_ptr<Statement> prepare(const std::string& sql) override {
    return std::make_unique<OciStatement>(s_, sql);
  }
  void break_execution() override { s_->interrupt(); }
  void commit() override { s_->check(s_->api.OCITransCommit(s_->svc, s_->err, OCI_DEFAULT), "OCITransCommit"); }
  void rollback() override {
    s_->check(s_->api.OCITransRollback(s_->svc, s_->err, OCI_DEFAULT), "OCITransRollback");
  }

 private:
  std::shared_ptr<Session> s_;
};

class OciContext final : public Context {
 public:
  explicit OciContext(std::shared_ptr<Env> env) : env_(std::move(env)) {}
  ClientVersion client_version() override {
    ClientVersion v;
    env_->api.OCIClientVersion(&v.version, &v.release, &v.update, &v.port_release, &v.port_update);
    return v;
  }
  std::unique_ptr<Connection> connect(const ConnectParams& params) override {
    // The Session is complete before open runs, so a failed login is cleaned up by its destructor
    // when s goes out of scope.
    auto s = std::make_shared<Session>(env_);
    s->open(params);
    return std::make_unique<OciConnection>(std::move(s));
  }

 private:
  std::shared_ptr<Env> env_;
};

}  // namespace

// Creates the environment that all connections of the returned context share. A configuration
// folder is set for the whole process and replaces any earlier value, so it also reaches other
// users of that variable.
std::unique_ptr<Context> open_context(const Api& api, const ContextParams& params) {
  if (params.config_dir && !params.config_dir->empty()) {
    // The library reads its network configuration folder from the environment
    // when the environment handle is made, and only then.
    ::setenv("TNS_ADMIN", params.config_dir->c_str(), 1);
  }
  auto env = std::make_shared<Env>();
  // A copy, so the caller's table need not outlive this call. It is set before the handle is
  // created because ~Env frees the handle through it.
  env->api = api;
  // OCI_THREADED is needed since interrupt uses the session's handles from a second thread. Both
  // character sets are UTF-8, so ordinary and national text arrive in the same encoding.
  sword rc = api.OCIEnvNlsCreate(&env->env, OCI_THREADED | OCI_OBJECT, nullptr, nullptr, nullptr, nullptr, 0,
                                 nullptr, QV_OCI_AL32UTF8, QV_OCI_AL32UTF8);
  if (!ok(rc) || env->env == nullptr) {
    // Without a handle there is nothing to read an error record from, so only the return code can
    // be given.
    std::string why = env->env ? error_text(api, env->env, OCI_HTYPE_ENV, rc, "OCIEnvNlsCreate")
                               : fmt::format("return code {}", rc);
    throw ClientError("DPI-1047: the Oracle Client library could not create its environment: " + why);
  }
  return std::make_unique<OciContext>(std::move(env));
}

// Turns Oracle's NUMBER bytes into exact decimal text: a length, an exponent byte, then base-100
// digits. For 123.45 the bytes are 4, 194, 2, 24, 46: the exponent is 1, the digits are "012345",
// the first 4 stand before the point, and stripping the leading zero leaves "123.45".
std::string number_text(const unsigned char* varnum) {
  unsigned len = varnum[0];
  if (len == 0 || len > 21) return "0";
  const unsigned char* b = varnum + 1;
  unsigned char e = b[0];
  if (len == 1 && e == 0x80) return "0";
  if (len == 1 && e == 0x00) return "-~";  // negative infinity
  if (len == 2 && e == 0xff && b[1] == 101) return "~";
  bool positive = (e & 0x80) != 0;
  // The top bit is the sign and the rest is a power of 100 with 65 added. Negative numbers store
  // all these bits inverted, so they are flipped back first: 194 and its inverse 61 both give 1.
  int exponent = positive ? (e & 0x7f) - 65 : ((~e) & 0x7f) - 65;
  std::string digits;
  for (unsigned i = 1; i < len; ++i) {
    // Positive digits are stored with 1 added, negative ones as 101 minus the digit, so 23 is
    // stored as 24 or 78. Each yields exactly two decimal digits, which the position of the point
    // relies on.
    int d = positive ? b[i] - 1 : 101 - b[i];
    if (!positive && b[i] == 102) break;  // the terminator of a negative number
    if (d < 0 || d > 99) d = 0;
    digits += static_cast<char>('0' + d / 10);
    digits += static_cast<char>('0' + d % 10);
  }
  // Decimal digits before the point: two per base-100 digit at or above 100^0.
  int int_digits = (exponent + 1) * 2;
  std::string int_part, frac_part;
  // The number is below 1 and may need zeros after the point. For 0.001 the exponent is -2 and the
  // digits are "10", so two zeros go in front and "0010" is trimmed to "001".
  if (int_digits <= 0) {
    frac_part = std::string(static_cast<std::size_t>(-int_digits), '0') + digits;
  } else if (static_cast<std::size_t>(int_digits) >= digits.size()) {
    // Trailing zero digits are not stored and have to be put back: a million has exponent 3 and
    // digits "01", which is padded to the 8 places "01000000".
    int_part = digits + std::string(static_cast<std::size_t>(int_digits) - digits.size(), '0');
  } else {
    int_part = digits.substr(0, static_cast<std::size_t>(int_digits));
    frac_part = digits.substr(static_cast<std::size_t>(int_digits));
  }
  // The first base-100 digit can bring a leading zero. If nothing but zeros stands before the
  // point, a single "0" is kept.
  auto nz = int_part.find_first_not_of('0');
  int_part = nz == std::string::npos ? "0" : int_part.substr(nz);
  while (!frac_part.empty() && frac_part.back() == '0') frac_part.pop_back();
  std::string out = positive ? "" : "-";
  out += int_part;
  if (!frac_part.empty()) out += "." + frac_part;
  return out;
}

// Copies well-formed UTF-8 unchanged and puts U+FFFD in place of each byte that cannot be part of
// it, so the result is always valid. Bad input never throws.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the sequence length. 0 marks a byte that cannot
    // start one, such as a stray continuation byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool good = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; good && k < n; ++k) good = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (good && n > 1) {
      // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
      std::uint32_t cp = c & (0x7f >> n);
      // Each continuation byte adds six bits. For C3 A9 the first byte leaves 3, and 3 * 64 + 41 =
      // 233, which is U+00E9.
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      // Smallest code point allowed for each length, indexed by n. The pair C0 80 decodes to 0,
      // below the 128 needed for two bytes, and is refused.
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      good = cp >= kMin[n] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (good) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a valid character right after a broken start is not lost. The
      // refused pair C0 80 therefore gives two replacement characters.
      ++i;
    }
  }
  return out;
}

}  // namespace quorvelin::providers::oracle_client::oci
