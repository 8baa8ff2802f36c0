// ColumnRegistry: the process-wide cache of two answers about a table, its
// column descriptors and its primary key, filled through the connection's
// MetadataSource. Concurrent askers of the same (table, kind) share one load; an
// answer is thrown away as soon as what it depends on may have changed (the
// connection's provider instance, a schema change of the connection or table,
// its own age). Answers read inside an open transaction are handed out but never
// cached.
//
// Thread safety: every member may be called from any task. Maps are touched only
// under their own short locks, never across a load.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "domain/database/schema_types.h"
#include "providers/database/utils/locked_map.h"
#include "providers/database/utils/metadata_source.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"

namespace quorvelin::providers {

struct CacheKey {
  std::string database;
  std::string table;
  std::string connection_id;
  bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& k) const noexcept;
};

enum class MetadataKind : std::uint8_t { Descriptors, PrimaryKey };

using DescriptorMap = std::unordered_map<std::string, std::shared_ptr<const domain::ColumnDescriptor>>;
using PrimaryKeySet = std::unordered_set<std::string>;

/// One answer: loaded (with its list), absent (the engine offers none) or denied
/// (the server refused the read for lack of privileges).
struct MetadataAnswer {
  enum class State : std::uint8_t { Loaded, Absent, Denied };
  State state = State::Absent;
  std::shared_ptr<const DescriptorMap> descriptors;  ///< Loaded descriptors only
  std::shared_ptr<const PrimaryKeySet> primary_key;  ///< Loaded primary key only
};

enum class LoadStatus : std::uint8_t { CacheHit, Shared, Loaded, NoSource, Failed };

struct LoadResult {
  LoadStatus status = LoadStatus::NoSource;
  std::optional<MetadataAnswer> answer;  ///< absent for NoSource
};

/// What a load depended on when it started.
struct LoadSnapshot {
  std::optional<ProviderHandle::Identity> identity;
  std::optional<std::uint64_t> connection_generation;
  std::optional<std::uint64_t> table_generation;
  std::optional<std::uint64_t> tx_state;
  std::shared_ptr<MetadataSource> source;

  /// Equal when every dependency is (the source compared by identity).
  bool operator==(const LoadSnapshot&) const = default;
};

class ColumnRegistry {
 public:
  static constexpr std::chrono::seconds kAnswerMaxAge{900};
  static constexpr std::chrono::seconds kDeniedMaxAge{30};

  explicit ColumnRegistry(runtime::Runtime& rt = runtime::Runtime::global(),
                          runtime::Clock& clock = runtime::Clock::system(),
                          std::chrono::nanoseconds answer_max_age = kAnswerMaxAge,
                          std::chrono::nanoseconds denied_max_age = kDeniedMaxAge);

  /// Absent when the table's descriptors cannot be obtained or lack the column.
  std::shared_ptr<const domain::ColumnDescriptor> get_descriptor(const CacheKey& key, const std::string& column);
  /// Both answers, fetched concurrently; a kind that fails or has none is empty.
  std::pair<std::shared_ptr<const DescriptorMap>, std::shared_ptr<const PrimaryKeySet>> get_table_metadata(
      const CacheKey& key);
  /// Throws the source's AppError unchanged.
  LoadResult get_or_load(const CacheKey& key, MetadataKind kind, bool bypass_cache = false);
  std::optional<MetadataAnswer> lookup_cached(const CacheKey& key, MetadataKind kind) const;
  std::shared_ptr<MetadataSource> source_for(const std::string& connection_id) const;
  LoadSnapshot snapshot(const CacheKey& key, std::shared_ptr<MetadataSource> source) const;

  void invalidate_connection(const std::string& connection_id);
  /// The pool's change listener: forgets everything about the connection.
  void on_connection_changed(const std::string& connection_id);

  // Operations of the database service on the registry's maps.
  /// The connection's source, registering `make()` (and bumping the connection's
  /// generation) when there is none; a source another task registered first wins.
  std::shared_ptr<MetadataSource> ensure_source(const std::string& connection_id,
                                                const std::function<std::shared_ptr<MetadataSource>()>& make);
  void bump_connection_generation(const std::string& connection_id);
  void bump_table_generation(const CacheKey& key);
  void bump_tx_state(const std::string& connection_id);

 private:
  struct Slot {
    bool filled = false;
    MetadataAnswer answer;
    runtime::SteadyTime at{};
  };
  struct Entry {
    std::optional<ProviderHandle::Identity> identity;
    Slot descriptors;
    Slot primary_key;
    std::optional<std::uint64_t> connection_generation;
    std::optional<std::uint64_t> table_generation;
    Slot& slot(MetadataKind kind) { return kind == MetadataKind::Descriptors ? descriptors : primary_key; }
  };
  struct InFlightKey {
    CacheKey key;
    MetadataKind kind;
    bool operator==(const InFlightKey&) const = default;
  };
  struct InFlightKeyHash {
    std::size_t operator()(const InFlightKey& k) const noexcept;
  };
  struct Cell {
    LoadSnapshot snapshot;
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
    std::optional<MetadataAnswer> value;
  };

  std::pair<MetadataAnswer, bool> load(MetadataSource& source, const CacheKey& key, MetadataKind kind) const;
  void store(const CacheKey& key, MetadataKind kind, const LoadSnapshot& snapshot, const MetadataAnswer& answer);
  void remove_cells_of(const std::string& connection_id);

  runtime::Runtime& rt_;
  runtime::Clock& clock_;
  const std::chrono::nanoseconds answer_max_age_;
  const std::chrono::nanoseconds denied_max_age_;

  LockedMap<CacheKey, Entry, CacheKeyHash> entries_;
  LockedMap<std::string, std::shared_ptr<MetadataSource>> sources_;
  LockedMap<std::string, std::uint64_t> connection_generations_;
  LockedMap<CacheKey, std::uint64_t, CacheKeyHash> table_generations_;
  LockedMap<std::string, std::uint64_t> tx_state_counters_;
  LockedMap<InFlightKey, std::shared_ptr<Cell>, InFlightKeyHash> in_flight_;
};

}  // namespace quorvelin::providers
