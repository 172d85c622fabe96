/*
 * Loads and saves plans and keeps each plan's run states in step with its destinations. JobSpec is
 * what the user configured, and SyncJob adds the stored identity, times and one TargetState per
 * destination, linked by target id. Reading accepts both the present layout and an older one with
 * a single destination and a single run state, and turns the older one into the present shape.
 * Writing uses only the present layout, so an older plan is converted the next time it is saved.
 */
#include "syncjobs/plans/plan.hpp"

#include "util/random.hpp"

namespace syncjobs::model {

AppError invalid(std::string_view text) { return AppError::sync(std::string(text)); }

namespace {

// Every count may be missing from the JSON; Retention::from_json decides what a missing one means.
constexpr auto retention_fields =
    std::tuple{wire::or_default("last", &Retention::last), wire::or_default("daily", &Retention::daily),
               wire::or_default("weekly", &Retention::weekly), wire::or_default("monthly", &Retention::monthly),
               wire::or_default("yearly", &Retention::yearly)};

// Both limits are required, so a guard object with only one of them is refused instead of being
// filled with a default.
constexpr auto guard_fields = std::tuple{wire::required("max_changed_percent", &GuardSettings::max_changed_percent),
                                         wire::required("max_changed_files", &GuardSettings::max_changed_files)};

// The id may be missing, as for a destination just added; assign_target_ids fills it in.
// Destination and schedule must be given.
constexpr auto target_fields = std::tuple{
    wire::or_default("id", &Target::id),           wire::required("destination", &Target::destination),
    wire::required("schedule", &Target::schedule), wire::or_default("engine", &Target::engine),
    wire::or_default("mode", &Target::mode),       wire::or_default("skip_existing", &Target::skip_existing),
    wire::or_default("retention", &Target::retention), wire::or_default("keep", &Target::keep),
    wire::or_default("bandwidth_kib", &Target::bandwidth_kib)};

}  // namespace

json::Ordered Retention::to_json() const { return wire::write(*this, retention_fields); }

json::Result<Retention> Retention::from_json(const json::Value& value) {
    // Reading starts from all zeros instead of the struct's own defaults, so {"daily": 7} keeps 7
    // daily and 0 of each other count.
    return wire::read(value, "struct Retention", retention_fields, Retention{0, 0, 0, 0, 0});
}

json::Ordered GuardSettings::to_json() const { return wire::write(*this, guard_fields); }

json::Result<GuardSettings> GuardSettings::from_json(const json::Value& value) {
    return wire::read<GuardSettings>(value, "struct GuardSettings", guard_fields);
}

json::Ordered Target::to_json() const { return wire::write(*this, target_fields); }

json::Result<Target> Target::from_json(const json::Value& value) {
    return wire::read<Target>(value, "struct Target", target_fields);
}

// The pointer refers into the targets vector and is only good until that vector changes; an
// unknown id gives null.
const Target* JobSpec::target(std::string_view id) const {
    for (const auto& target : targets)
        if (target.id == id) return &target;
    return nullptr;
}

// Gives an id to destinations that have none. Existing ids are left alone, because run states are
// found through them and a new id would lose the history.
void JobSpec::assign_target_ids() {
    for (auto& target : targets) {
        if (!target.id.empty()) continue;
        // The first 12 hex digits of a UUID are all random; the version digit is the 13th.
        std::string hex = util::uuid_v4();
        // Removing the 4 dashes turns 36 characters into 32 hex digits, so "3f2b8c1e-9a47-..."
        // yields "3f2b8c1e9a47".
        std::erase(hex, '-');
        target.id = hex.substr(0, 12);
    }
}

json::Ordered JobSpec::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["name"] = name;
    out["source"] = source.to_json();
    out["targets"] = wire::list(targets);
    out["include"] = include;
    out["exclude"] = exclude;
    out["guard"] = guard.to_json();
    out["data_kind"] = wire::name(data_kind);
    out["before_command"] = before_command;
    out["use_vss"] = use_vss;
    return out;
}

// Reads both layouts in one pass. The deciding fields are optional so that a missing one can be
// told from an empty one, and the checks after reading choose the layout.
json::Result<JobSpec> JobSpec::from_json(const json::Value& value) {
    JobSpec out;
    std::optional<Source> source;
    std::optional<std::vector<Target>> targets;
    // The older one-destination form.
    std::optional<Direction> direction;
    std::optional<KelPlace> kel;
    std::optional<Place> other;
    std::optional<Mode> mode;
    std::optional<Schedule> schedule;
    Target single;
    // A fixed id, so that reading the same older plan twice gives the same destination id.
    single.id = "main";
    // Stays in force when the older form has no schedule: the plan then runs only by hand.
    single.schedule.when = Manual{};

    wire::Reader reader(value, "struct JobSpecWire");
    reader.required("name", out.name)
        .optional("source", source)
        .optional("targets", targets)
        .optional("direction", direction)
        .optional("kel", kel)
        .optional("other", other)
        .optional("mode", mode)
        .or_default("skip_existing", single.skip_existing)
        .optional("schedule", schedule)
        .or_default("bandwidth_kib", single.bandwidth_kib)
        .or_default("engine", single.engine)
        .or_default("retention", single.retention)
        .or_default("include", out.include)
        .or_default("exclude", out.exclude)
        .or_default("guard", out.guard)
        .or_default("data_kind", out.data_kind)
        .or_default("before_command", out.before_command)
        .or_default("use_vss", out.use_vss);
    if (!reader.ok()) return reader.finish(std::move(out));

    // Once source and targets are both there, fields of the older form are ignored even if
    // present.
    if (source && targets) {
        out.source = std::move(*source);
        out.targets = std::move(*targets);
        return out;
    }
    // One without the other is an error and does not fall back to the older form, which would hide
    // a half-written plan.
    if (source || targets) return std::unexpected(json::Error{"a plan needs a source and its destinations"});
    if (!direction || !kel || !other) return std::unexpected(json::Error{"a plan needs a source and a destination"});

    // The older form names two fixed sides and a direction. For to_kel the other place is the
    // source and kel the destination; otherwise the roles are swapped.
    if (*direction == Direction::to_kel) {
        out.source = Source::of(*other);
        single.destination = Place{std::move(*kel)};
    } else {
        out.source = Source{std::move(*kel)};
        single.destination = std::move(*other);
    }
    if (schedule) single.schedule = std::move(*schedule);
    single.mode = mode.value_or(Mode::copy);
    out.targets.push_back(std::move(single));
    return out;
}

const TargetState* SyncJob::state(std::string_view target_id) const {
    for (const auto& state : targets)
        if (state.target_id == target_id) return &state;
    return nullptr;
}

// Reuses the const search. Casting const away is valid because this object itself is not const
// here.
TargetState* SyncJob::state_mut(std::string_view target_id) {
    return const_cast<TargetState*>(std::as_const(*this).state(target_id));
}

// Rebuilds the states so that there is one per destination, in the same order. With destinations
// a, b, c and states c, a, x, the result is a and c with their history, a fresh b, and x dropped.
// Call it after each change to spec.targets.
void SyncJob::match_targets() {
    auto taken = std::move(targets);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before being
    // filled.
    targets.clear();
    for (const auto& target : spec.targets) {
        auto found = std::find_if(taken.begin(), taken.end(),
                                  [&](const TargetState& state) { return state.target_id == target.id; });
        if (found == taken.end()) {
            targets.push_back(TargetState{.target_id = target.id});
            continue;
        }
        // The state leaves taken once used: the last element fills its gap and is popped. Order in
        // taken does not matter, and a repeated id cannot claim the same state twice.
        targets.push_back(std::move(*found));
        *found = std::move(taken.back());
        taken.pop_back();
    }
}

json::Ordered SyncJob::to_json() const {
    json::Ordered out = json::Ordered::object();
    out["id"] = id;
    out["spec"] = spec.to_json();
    out["enabled"] = enabled;
    out["created_at"] = created_at;
    out["updated_at"] = updated_at;
    out["targets"] = wire::list(targets);
    return out;
}

json::Result<SyncJob> SyncJob::from_json(const json::Value& value) {
    SyncJob out;
    std::optional<std::vector<TargetState>> states;
    // Collects the plan-wide run fields of the older layout; it is used only when there is no
    // "targets" list.
    TargetState older;
    wire::Reader reader(value, "struct SyncJobWire");
    reader.required("id", out.id)
        .required("spec", out.spec)
        .required("enabled", out.enabled)
        .required("created_at", out.created_at)
        .required("updated_at", out.updated_at)
        .optional("targets", states)
        .optional("next_run", older.next_run)
        .optional("last_run", older.last_run)
        .optional("last_success_at", older.last_success_at)
        .optional("last_source_bytes", older.last_source_bytes)
        .optional("blocked", older.blocked);
    if (!reader.ok()) return reader.finish(std::move(out));

    // A list that is present but empty still counts as the present layout, and the older fields
    // are then ignored.
    if (states) {
        out.targets = std::move(*states);
    } else if (!out.spec.targets.empty()) {
        // The older layout kept one run state for the whole plan: it belongs to the first destination.
        older.target_id = out.spec.targets.front().id;
        // The last run carries its own target id, which has to name the same destination as the
        // state around it.
        if (older.last_run) older.last_run->target_id = older.target_id;
        out.targets.push_back(std::move(older));
    }
    // Brings loaded states in line with the destinations, adding missing ones and dropping strays,
    // so later code can rely on one state per destination.
    out.match_targets();
    return out;
}

}  // namespace syncjobs::model
