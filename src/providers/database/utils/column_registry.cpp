/*
 * Serves column descriptors and primary keys from a cache keyed by table and connection, and reads
 * them through the connection's MetadataSource on a miss. get_or_load tries the cache, then joins
 * or creates the in-flight cell for that table and kind; one asker loads while the others wait on
 * the cell. A load records the provider identity and the generations before it reads, and
 * lookup_cached accepts an entry only while they still match. Invalidation can therefore overlap a
 * running load: its late answer may be stored but no longer matches.
 */
#include "providers/database/utils/column_registry.h"

#include "support/open_table_timing.h"

namespace quorvelin::providers {

namespace {

// The shifted seed makes the result depend on order, so swapping database and table names normally
// gives another hash.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

MetadataAnswer::State state_of(domain::ColumnMetadataLookup::Status s) {
  switch (s) {
    case domain::ColumnMetadataLookup::Status::Found: return MetadataAnswer::State::Loaded;
    case domain::ColumnMetadataLookup::Status::NotPermitted: return MetadataAnswer::State::Denied;
    // Leaves the switch for the shared return below, so a status outside the listed ones also
    // counts as Absent.
    case domain::ColumnMetadataLookup::Status::NotProvided: break;
  }
  return MetadataAnswer::State::Absent;
}

}  // namespace

std::size_t CacheKeyHash::operator()(const CacheKey& k) const noexcept {
  std::hash<std::string> h;
  return mix(mix(h(k.database), h(k.table)), h(k.connection_id));
}

std::size_t ColumnRegistry::InFlightKeyHash::operator()(const InFlightKey& k) const noexcept {
  return mix(CacheKeyHash{}(k.key), static_cast<std::size_t>(k.kind));
}

ColumnRegistry::ColumnRegistry(runtime::Runtime& rt, runtime::Clock& clock, std::chrono::nanoseconds answer_max_age,
                               std::chrono::nanoseconds denied_max_age)
    : rt_(rt), clock_(clock), answer_max_age_(answer_max_age), denied_max_age_(denied_max_age) {}

std::shared_ptr<MetadataSource> ColumnRegistry::source_for(const std::string& connection_id) const {
  // An unknown connection becomes a null pointer, which callers test for.
  return sources_.get(connection_id).value_or(nullptr);
}

LoadSnapshot ColumnRegistry::snapshot(const CacheKey& key, std::shared_ptr<MetadataSource> source) const {
  LoadSnapshot s;
  // With a null source the identity stays empty. The pointer is moved into the snapshot last
  // because it is still needed here.
  if (source) s.identity = source->provider_identity();
  s.connection_generation = connection_generations_.get(key.connection_id);
  s.table_generation = table_generations_.get(key);
  s.tx_state = tx_state_counters_.get(key.connection_id);
  s.source = std::move(source);
  return s;
}

// Returns nothing when the entry is missing, its identity or a generation has changed, the slot
// for this kind is unfilled, or the answer is too old. Stale entries are left in place, since the
// next store replaces them.
std::optional<MetadataAnswer> ColumnRegistry::lookup_cached(const CacheKey& key, MetadataKind kind) const {
  std::optional<ProviderHandle::Identity> identity;
  if (auto source = source_for(key.connection_id)) identity = source->provider_identity();
  auto entry = entries_.get(key);
  if (!entry) return std::nullopt;
  if (entry->connection_generation != connection_generations_.get(key.connection_id) ||
      entry->table_generation != table_generations_.get(key) || entry->identity != identity) {
    return std::nullopt;
  }
  const Slot& slot = entry->slot(kind);
  if (!slot.filled) return std::nullopt;
  const auto limit = slot.answer.state == MetadataAnswer::State::Denied ? denied_max_age_ : answer_max_age_;
  // The limit itself is already too old: with the default 30 s, a denied answer is served at 29 s
  // and read again at 30 s. An Absent answer has the longer limit, like a loaded one.
  if (clock_.steady_now() - slot.at >= limit) return std::nullopt;
  return slot.answer;
}

// The bool tells whether the read happened inside an open transaction; get_or_load uses it to
// decide about caching.
std::pair<MetadataAnswer, bool> ColumnRegistry::load(MetadataSource& source, const CacheKey& key,
                                                     MetadataKind kind) const {
  MetadataAnswer answer;
  if (kind == MetadataKind::Descriptors) {
    auto read = source.column_metadata(key.database, key.table);
    answer.state = state_of(read.answer.status);
    if (answer.state == MetadataAnswer::State::Loaded) {
      auto map = std::make_shared<DescriptorMap>();
      for (auto& d : read.answer.items) {
        // The descriptor is moved into the shared object first, so its name must be read from
        // there and no longer from d.
        auto shared = std::make_shared<const domain::ColumnDescriptor>(std::move(d));
        (*map)[shared->name] = shared;  // a later descriptor of the same name wins
      }
      answer.descriptors = std::move(map);
    }
    return {std::move(answer), read.in_transaction};
  }
  auto read = source.primary_key(key.database, key.table);
  switch (read.answer.status) {
    case domain::PrimaryKeyLookup::Status::Found: answer.state = MetadataAnswer::State::Loaded; break;
    case domain::PrimaryKeyLookup::Status::NotPermitted: answer.state = MetadataAnswer::State::Denied; break;
    case domain::PrimaryKeyLookup::Status::NotProvided: answer.state = MetadataAnswer::State::Absent; break;
  }
  if (answer.state == MetadataAnswer::State::Loaded) {
    // The set keeps neither the order of the key columns nor duplicates.
    answer.primary_key = std::make_shared<const PrimaryKeySet>(read.answer.items.begin(), read.answer.items.end());
  }
  return {std::move(answer), read.in_transaction};
}

void ColumnRegistry::store(const CacheKey& key, MetadataKind kind, const LoadSnapshot& snapshot,
                           const MetadataAnswer& answer) {
  // Age counts from the moment of storing, not from the start of the load.
  Slot fresh{true, answer, clock_.steady_now()};
  auto make = [&] {
    Entry e;
    e.identity = snapshot.identity;
    e.connection_generation = snapshot.connection_generation;
    e.table_generation = snapshot.table_generation;
    return e;
  };
  entries_.upsert(key, make, [&](Entry& e) {
    // If descriptors were stored at generation 4, a primary key loaded at 4 joins them in the
    // entry; one loaded at 5 starts a new entry whose descriptors slot is unfilled.
    const bool same = e.identity == snapshot.identity && e.connection_generation == snapshot.connection_generation &&
                      e.table_generation == snapshot.table_generation;
    // An entry never mixes answers of different provider instances or generations.
    if (!same) e = make();
    e.slot(kind) = fresh;
  });
}

// bypass_cache skips only the cached answer; the asker can still join a load that is already in
// flight.
LoadResult ColumnRegistry::get_or_load(const CacheKey& key, MetadataKind kind, bool bypass_cache) {
  if (!bypass_cache) {
    if (auto hit = lookup_cached(key, kind)) return {LoadStatus::CacheHit, std::move(hit)};
  }
  auto source = source_for(key.connection_id);
  if (!source) return {LoadStatus::NoSource, std::nullopt};

  const InFlightKey flight{key, kind};
  auto cell = in_flight_.get_or_insert(flight, [&] {
    auto c = std::make_shared<Cell>();
    // Taken before the read starts, so a generation bumped during the load makes the stored answer
    // fail the check in lookup_cached.
    c->snapshot = snapshot(key, source);
    return c;
  });
  // Removes the cell only if it is still this one: an invalidation may have dropped it and a later
  // asker may have registered another under the same key.
  auto finish = [&] { in_flight_.remove_when(flight, [&](const std::shared_ptr<Cell>& c) { return c == cell; }); };

  {
    std::unique_lock lock(cell->mutex);
    // A new cell has no value and is not running, so its first asker passes at once and becomes
    // the loader.
    cell->changed.wait(lock, [&] { return cell->value || !cell->running; });
    if (cell->value) return {LoadStatus::Shared, cell->value};
    cell->running = true;  // this asker loads; the others wait for its answer
  }
  std::pair<MetadataAnswer, bool> loaded;
  try {
    // Uses the source in the snapshot, not the local one: this asker may have joined a cell
    // created by another, and the answer must belong to the identity recorded there.
    loaded = load(*cell->snapshot.source, key, kind);
  } catch (...) {
    {
      std::scoped_lock lock(cell->mutex);
      // Must be reset under the lock, or the waiters would sleep on with neither a value nor a
      // running load. One of them sets it again and the rest go back to waiting.
      cell->running = false;
    }
    cell->changed.notify_all();  // the next waiting asker tries on its own
    finish();
    throw;
  }
  // An answer read inside a transaction still reaches the waiters through the cell. Storing comes
  // before the cell is removed, so askers arriving afterwards can find the answer in the cache.
  if (!loaded.second) store(key, kind, cell->snapshot, loaded.first);
  {
    std::scoped_lock lock(cell->mutex);
    cell->value = loaded.first;
    cell->running = false;
  }
  cell->changed.notify_all();
  finish();
  return {LoadStatus::Loaded, std::move(loaded.first)};
}

// A null result does not tell an unknown column from a failed, denied or absent read. Exceptions
// other than AppError pass through.
std::shared_ptr<const domain::ColumnDescriptor> ColumnRegistry::get_descriptor(const CacheKey& key,
                                                                                const std::string& column) {
  try {
    auto result = get_or_load(key, MetadataKind::Descriptors);
    if (!result.answer || !result.answer->descriptors) return nullptr;
    auto it = result.answer->descriptors->find(column);
    return it == result.answer->descriptors->end() ? nullptr : it->second;
  } catch (const lib::AppError&) {
    return nullptr;
  }
}

std::pair<std::shared_ptr<const DescriptorMap>, std::shared_ptr<const PrimaryKeySet>>
ColumnRegistry::get_table_metadata(const CacheKey& key) {
  auto timed = [this, &key](MetadataKind kind, const char* label) {
    const auto started = std::chrono::steady_clock::now();
    LoadResult result{LoadStatus::Failed, std::nullopt};
    try {
      result = get_or_load(key, kind);
    } catch (const lib::AppError&) {
      // The AppError stops here, so a failure of one kind leaves the other kind's answer usable.
      result.status = LoadStatus::Failed;
    }
    std::size_t count = 0;
    if (result.answer && result.answer->descriptors) count = result.answer->descriptors->size();
    if (result.answer && result.answer->primary_key) count = result.answer->primary_key->size();
    support::open_table_timing::Mark mark;
    mark.label = label;
    mark.duration = std::chrono::steady_clock::now() - started;
    mark.first = count;
    // Status is recorded as its enum number: a cache hit with 12 columns gives first 12 and second
    // 0, a failure gives 0 and 4.
    mark.second = static_cast<std::uint64_t>(result.status);
    support::open_table_timing::record(std::move(mark));
    return result;
  };
  // The primary key loads on another task, carrying this task's timing scope.
  auto pk_handle = rt_.spawn([&, context = support::open_table_timing::current()] {
    return support::open_table_timing::scope(context, [&] { return timed(MetadataKind::PrimaryKey, "open_table.primary_key"); });
  });
  LoadResult descriptors = timed(MetadataKind::Descriptors, "open_table.descriptors");
  // The spawned task uses key and timed from this frame by reference, so it has to be finished
  // before the function returns.
  LoadResult primary = pk_handle.get();

  // Missing answers become empty containers, so callers need no null check.
  auto map = descriptors.answer && descriptors.answer->descriptors ? descriptors.answer->descriptors
                                                                   : std::make_shared<const DescriptorMap>();
  auto set = primary.answer && primary.answer->primary_key ? primary.answer->primary_key
                                                           : std::make_shared<const PrimaryKeySet>();
  return {std::move(map), std::move(set)};
}

void ColumnRegistry::remove_cells_of(const std::string& connection_id) {
  // Later askers then start a load of their own; those already waiting hold the cell by shared
  // pointer and still get its answer.
  in_flight_.remove_if([&](const InFlightKey& k, const auto&) { return k.key.connection_id == connection_id; });
}

void ColumnRegistry::invalidate_connection(const std::string& connection_id) {
  // Comes before the removals: a running load may store its answer after them, and only the
  // changed generation makes that entry unusable. It also allows the table counters to restart, as
  // old entries no longer match the connection's generation.
  bump_connection_generation(connection_id);
  entries_.remove_if([&](const CacheKey& k, const auto&) { return k.connection_id == connection_id; });
  table_generations_.remove_if([&](const CacheKey& k, const auto&) { return k.connection_id == connection_id; });
  remove_cells_of(connection_id);
}

void ColumnRegistry::on_connection_changed(const std::string& connection_id) {
  bump_tx_state(connection_id);
  invalidate_connection(connection_id);
  // Until the source is removed, an asker can still start a load with the old one after the
  // invalidation above. The second bump outdates such snapshots and the second removal drops their
  // cells.
  bump_connection_generation(connection_id);
  sources_.remove(connection_id);
  remove_cells_of(connection_id);
}

std::shared_ptr<MetadataSource> ColumnRegistry::ensure_source(
    const std::string& connection_id, const std::function<std::shared_ptr<MetadataSource>()>& make) {
  if (auto existing = source_for(connection_id)) return existing;
  auto fresh = make();
  // Bumped before registration, so whoever finds the new source also sees the new generation. Two
  // tasks may both run make and bump, but both return the source that was registered first.
  bump_connection_generation(connection_id);
  return sources_.get_or_insert(connection_id, [&] { return fresh; });
}

void ColumnRegistry::bump_connection_generation(const std::string& connection_id) {
  connection_generations_.upsert(connection_id, [] { return std::uint64_t{0}; }, [](std::uint64_t& g) { ++g; });
}

void ColumnRegistry::bump_table_generation(const CacheKey& key) {
  table_generations_.upsert(key, [] { return std::uint64_t{0}; }, [](std::uint64_t& g) { ++g; });
}

void ColumnRegistry::bump_tx_state(const std::string& connection_id) {
  tx_state_counters_.upsert(connection_id, [] { return std::uint64_t{0}; }, [](std::uint64_t& g) { ++g; });
}

}  // namespace quorvelin::providers
