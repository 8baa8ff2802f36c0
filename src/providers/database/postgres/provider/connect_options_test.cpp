#include "providers/database/postgres/provider/connect_options.h"

#include <gtest/gtest.h>
#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>

#include "base/error/app_error.h"
#include "providers/database/postgres/provider/param_codec.h"

namespace quorvelin::providers::postgres {
namespace {

using lib::AppError;
using lib::ErrorCode;

std::map<std::string, std::string> params_of(const PreparedConnect& prepared) {
  return {prepared.options.params.begin(), prepared.options.params.end()};
}

TEST(PgSwitchDatabaseUrl, RewritesThePathAfterTheAuthority) {
  struct Case {
    const char* name;
    const char* url;
    const char* database;
    std::optional<std::string> want;
  } cases[] = {
      {"query kept", "postgresql://u:p@h:5432/sales?sslmode=require", "hr", "postgresql://u:p@h:5432/hr?sslmode=require"},
      {"no query", "postgresql://h/sales", "hr", "postgresql://h/hr"},
      {"slash in a query value", "postgresql://h/chk?sslmode=require&sslrootcert=/x/ca.pem", "hr",
       "postgresql://h/hr?sslmode=require&sslrootcert=/x/ca.pem"},
      {"empty path", "postgresql://h/", "hr", "postgresql://h/hr"},
      {"hostile name", "postgresql://h/db", "x?sslmode=disable&host=evil#/", "postgresql://h/x%3Fsslmode%3Ddisable%26host%3Devil%23%2F"},
      {"unreserved kept", "postgresql://h/db", "A-z_0.9~", "postgresql://h/A-z_0.9~"},
      {"no path", "postgresql://h:5432", "hr", std::nullopt},
      {"no path but a query with a slash", "postgresql://h?sslrootcert=/x", "hr", std::nullopt},
      {"not a URL", "host=h dbname=x", "hr", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(switch_database_url(c.url, c.database), c.want);
  }
}

TEST(PgConnectOptions, StripsTheCacheCapacityAndFillsTheSettings) {
  auto settings = domain::ProviderSettings::defaults();
  settings.connect_timeout = std::chrono::seconds(7);
  auto prepared = prepare_connect("postgresql://u@h/db?statement-cache-capacity=5&application_name=x", settings);
  EXPECT_EQ(prepared.options.statement_cache_capacity, 5u);
  auto params = params_of(prepared);
  EXPECT_EQ(params["application_name"], "x");
  EXPECT_EQ(params["connect_timeout"], "7");
  EXPECT_EQ(params["keepalives"], "1");
  EXPECT_EQ(prepared.options.connect_timeout, std::chrono::seconds(7));

  auto own = params_of(prepare_connect("postgresql://h/db?connect_timeout=3&keepalives=0", settings));
  EXPECT_EQ(own["connect_timeout"], "3");
  EXPECT_EQ(own["keepalives"], "0");

  auto verify = params_of(prepare_connect("postgresql://h/db?sslmode=verify-full", settings));
  EXPECT_FALSE(verify["sslrootcert"].empty());
}

// The read-only option comes last, after any the URL gave: the server takes the
// last -c of a name, so a URL cannot turn it off.
TEST(PgConnectOptions, ReadOnlySessionComesAfterTheUrlsOptions) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"postgresql://h/db", "-c default_transaction_read_only=on"},
      {"postgresql://h/db?options=-c%20search_path%3Ds2", "-c search_path=s2 -c default_transaction_read_only=on"},
      {"postgresql://h/db?options=-c%20default_transaction_read_only%3Doff",
       "-c default_transaction_read_only=off -c default_transaction_read_only=on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto prepared = prepare_connect(c.url, domain::ProviderSettings::defaults());
    add_read_only_session(prepared.options);
    auto count = std::count_if(prepared.options.params.begin(), prepared.options.params.end(),
                               [](const auto& p) { return p.first == "options"; });
    EXPECT_EQ(count, 1);
    EXPECT_EQ(params_of(prepared)["options"], c.want);
  }
}

TEST(PgConnectOptions, InvalidStringsAreRedacted) {
  struct Case {
    const char* name;
    const char* url;
    const char* secret;
  } cases[] = {
      {"bad escape", "postgresql://u:ab%zzcd@h/db", "ab%zzcd"},
      {"bad escape, decoded part", "postgresql://u:s%41cret%zz@h/db", "sAcret"},
      {"bad ipv6", "postgresql://u:hunter2@[::1/db", "hunter2"},
      {"bad cache capacity", "postgresql://u:hunter2@h/db?statement-cache-capacity=x", "hunter2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      prepare_connect(c.url, domain::ProviderSettings::defaults());
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::CONN_001));
      EXPECT_TRUE(e.message().starts_with("Invalid connection string: ")) << e.message();
      EXPECT_EQ(e.message().find(c.secret), std::string::npos) << e.message();
    }
  }
}

TEST(PgParamCodec, EnumAndCountFailures) {
  domain::ColumnDescriptor mood;
  mood.type_name = "mood";
  mood.type_oid = 99999;
  mood.type_structure = domain::TypeStructure::Enum;
  mood.enum_labels = std::vector<std::string>{"happy", "sad"};
  domain::ColumnDescriptor many = mood;
  many.type_name = "big";
  many.enum_labels = std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
  domain::ColumnDescriptor pseudo = mood;
  pseudo.type_name = "anyelement";
  pseudo.type_structure = domain::TypeStructure::Pseudo;
  struct Case {
    const char* name;
    domain::ParamValue value;
    domain::ColumnDescriptor hint;
    std::string message;
  } cases[] = {
      {"wrong case", std::string("HAPPY"), mood, "Invalid value 'HAPPY' for enum 'mood'. Valid: [happy, sad]"},
      {"over ten labels", std::string("z"), many, "Invalid value 'z' for enum 'big'. Valid: [a, b, c, d, e, f, g, h, i, j, … (2 more)]"},
      {"not a string", std::int32_t{1}, mood, "Enum column 'mood' expects a string value; got kind Int32"},
      {"pseudo", std::string("x"), pseudo, "Postgres does not accept bind for pseudo type 'anyelement' (structure: Pseudo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      postgres_query::bind_all({c.value}, {c.hint});
      ADD_FAILURE() << "bound";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::VALID_001));
      EXPECT_EQ(e.message(), c.message);
    }
  }
  auto ok = postgres_query::bind_all({std::string("sad"), domain::ParamValue{}}, {mood, mood});
  EXPECT_EQ(ok[0].type, 99999u);
  EXPECT_EQ(ok[0].bytes, "sad");
  EXPECT_EQ(ok[1].type, 99999u);
  EXPECT_FALSE(ok[1].bytes);
}

// A person types a time with its offset the way psql prints it ("+02") or in full.
TEST(PgParamCodec, TimestamptzTextTakesEveryOffsetForm) {
  const auto micros = [&](const char* text) {
    postgres_query::Arguments args;
    postgres_query::bind_for_column_type(args, domain::ParamValue{std::string(text)}, 1184 /* timestamptz */);
    const std::string& b = *args.at(0).bytes;
    EXPECT_EQ(b.size(), 8u);
    std::int64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
  };
  // 2024-02-29 11:45:00 UTC, in microseconds since 2000-01-01.
  const std::int64_t want = 762522300000000LL;
  for (const char* text : {"2024-02-29 13:45:00+02", "2024-02-29 13:45:00+0200", "2024-02-29 13:45:00+02:00",
                           "2024-02-29T11:45:00Z", "2024-02-29 09:15:00-0230", "2024-02-29 11:45:00"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(micros(text), want);
  }
  for (const char* text : {"2024-02-29 13:45:00+2", "2024-02-29 13:45:00+02:", "2024-02-29 13:45:00+24", "2024-02-29 13:45:00+02:60"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(micros(text), AppError);
  }
}

TEST(PgParamCodec, ArgumentPastTheProtocolLimitIsNamedByPosition) {
  // One 2 GiB value: first one byte past the 32-bit length limit, then exactly at it.
  postgres_query::Arguments args(3);
  args[0].bytes = std::string("small");
  args[1].bytes = std::string(static_cast<std::size_t>(INT32_MAX) + 1, 'x');
  auto failure = postgres_query::encoding_failure(args);
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "Encoding argument $2 failed: value of 2147483648 bytes exceeds the protocol's limit of "
                      "2147483647 bytes");
  args[1].bytes->resize(static_cast<std::size_t>(INT32_MAX));
  EXPECT_FALSE(postgres_query::encoding_failure(args));
  args[1].bytes.reset();
  EXPECT_FALSE(postgres_query::encoding_failure(args));
}

// ---- Encrypted client keys with absurd key-derivation costs ----

struct KeyCost {
  const char* name;
  bool scrypt;
  std::uint64_t n_or_iterations;
  std::uint64_t r;
  std::uint64_t p;
};

// An EC key encrypted with a cheap cost, whose stored cost is then rewritten: the
// check must refuse it before any key derivation runs.
std::string key_with_stored_cost(const KeyCost& cost, const std::string& passphrase) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) throw std::runtime_error("keygen");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  X509_ALGOR* algorithm = cost.scrypt
                              ? PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), salt, sizeof salt, nullptr, 1024, 8, 1)
                              : PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 1000, salt, sizeof salt, nullptr, NID_hmacWithSHA256);
  X509_SIG* sig = PKCS8_set0_pbe(passphrase.data(), static_cast<int>(passphrase.size()), info, algorithm);
  if (sig == nullptr) throw std::runtime_error("encrypt");

  X509_ALGOR* outer = nullptr;
  X509_SIG_getm(sig, &outer, nullptr);
  PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), outer->parameter));
  if (cost.scrypt) {
    auto* params = static_cast<SCRYPT_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter));
    ASN1_INTEGER_set_uint64(params->costParameter, cost.n_or_iterations);
    ASN1_INTEGER_set_uint64(params->blockSize, cost.r);
    ASN1_INTEGER_set_uint64(params->parallelizationParameter, cost.p);
    ASN1_TYPE_free(pbe2->keyfunc->parameter);
    pbe2->keyfunc->parameter = nullptr;
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), params, &pbe2->keyfunc->parameter);
    SCRYPT_PARAMS_free(params);
  } else {
    auto* params = static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    ASN1_INTEGER_set_uint64(params->iter, cost.n_or_iterations);
    ASN1_TYPE_free(pbe2->keyfunc->parameter);
    pbe2->keyfunc->parameter = nullptr;
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), params, &pbe2->keyfunc->parameter);
    PBKDF2PARAM_free(params);
  }
  ASN1_TYPE_free(outer->parameter);
  outer->parameter = nullptr;
  ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &outer->parameter);
  PBE2PARAM_free(pbe2);

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8(bio, sig);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  X509_SIG_free(sig);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return pem;
}

TEST(PgClientKey, AbsurdDerivationCostsAreRefusedBeforeDeriving) {
  const std::string passphrase = "key-pass-4711";
  const KeyCost absurd[] = {
      {"scrypt N of 2^40", true, 1ull << 40, 8, 1},
      {"scrypt p of 2^20 (hours of work in little memory)", true, 1 << 14, 8, 1 << 20},
      {"scrypt r of 2^16", true, 1 << 10, 1 << 16, 1},
      {"scrypt N*r*p past 2^24", true, 1 << 20, 8, 4},
      {"scrypt N of 0", true, 0, 8, 1},
      {"PBKDF2 of 2^31 iterations", false, 1ull << 31, 0, 0},
      {"PBKDF2 of 0 iterations", false, 0, 0, 0},
  };
  for (const auto& cost : absurd) {
    SCOPED_TRACE(cost.name);
    const std::string pem = key_with_stored_cost(cost, passphrase);
    const auto started = std::chrono::steady_clock::now();
    try {
      postgres_tls::decrypt_pkcs8_key(pem, passphrase);
      ADD_FAILURE() << "an absurd cost was accepted";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::VALID_007)) << e.code();
      EXPECT_EQ(e.message().find(passphrase), std::string::npos);
      EXPECT_EQ(e.message().find("PRIVATE KEY-----\n"), std::string::npos);
    }
    // Refused from the stored parameters, not after running the derivation.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
  // Rewriting the stored cost to the one the key was encrypted with decrypts, so the
  // refusals above come from the costs and not from the rewriting.
  for (const KeyCost& sane : {KeyCost{"scrypt 2^10", true, 1024, 8, 1}, KeyCost{"PBKDF2 1000", false, 1000, 0, 0}}) {
    SCOPED_TRACE(sane.name);
    const std::string plain = postgres_tls::decrypt_pkcs8_key(key_with_stored_cost(sane, passphrase), passphrase);
    EXPECT_EQ(plain.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  }
}

}  // namespace
}  // namespace quorvelin::providers::postgres
