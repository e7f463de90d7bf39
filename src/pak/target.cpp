/*
 * Carries a run through its output folder: opens it, settles which naming options hold, lends each
 * archive's walk the work folder's hooks, and at the end stores or abandons the record. The calls
 * go open, prepare, then begin and finish_archive around each archive, and finish last. Where
 * folder() gives null, the later steps pass options through unchanged or return empty results. Two
 * pieces of state tie the calls together: walked_, which decides whether finish may store, and
 * told_, which counts the notices already handed out.
 */
#include "pak/target.h"

#include <utility>

namespace pakrend::pak {

TargetRefusal check_naming(const WorkFolder& folder, bool rename_images, const std::string& name_encoding,
                           std::unique_ptr<naming::NameEncoding>& made)
{
    TargetRefusal refusal;
    refusal.rename_images = folder.rename_images();
    refusal.encoding = folder.encoding();
    // The test is one-sided: a folder recorded with renaming accepts a run that does not ask for
    // it, since prepare then turns it on, but a run asking for renaming in a folder recorded
    // without it is refused. An empty encoding likewise defers to the folder's.
    if ((rename_images && !folder.rename_images()) ||
        (!name_encoding.empty() && !naming::NameEncoding::same(name_encoding, folder.encoding()))) {
        refusal.kind = TargetRefusal::Kind::contrary_naming;
        return refusal;
    }
    if (!folder.encoding().empty() && name_encoding.empty()) {
        made = naming::NameEncoding::to_users(folder.encoding());
        if (!made->ok()) {
            refusal.kind = TargetRefusal::Kind::unknown_encoding;
            return refusal;
        }
    }
    return {};
}

Target::Target(TargetOptions options) : options_(std::move(options)) {}

TargetRefusal Target::open()
{
    if (opened_)
        return {};
    // Set before anything can fail, so only the first call can return a refusal; the caller must
    // act on that one.
    opened_ = true;
    TargetRefusal refusal;
    fd_ = current_directory();
    if (!options_.directory.empty()) {
        if (options_.make_dirs)
            make_output_directory(options_.directory);
        if (const int error_number = open_output_directory(options_.directory, fd_)) {
            fd_ = failed;
            refusal.kind = TargetRefusal::Kind::unopened;
            refusal.error_number = error_number;
            return refusal;
        }
    }
    if (!options_.update)
        return {};
    if (!options_.record) {
        work_.open_unrecorded(fd_);
        return {};
    }
    if (const RecordFault fault = work_.open(fd_)) {
        fd_ = failed;
        refusal.kind = TargetRefusal::Kind::record;
        refusal.record = fault;
        return refusal;
    }
    if (!work_.recorded()) {
        // With no record yet, this run's options become the folder's naming, so there is nothing
        // to check them against.
        work_.set_naming(options_.rename_images, options_.name_encoding);
        return {};
    }
    refusal = check_naming(work_, options_.rename_images, options_.name_encoding, encoding_);
    if (refusal)
        fd_ = failed;
    return refusal;
}

TargetRefusal Target::prepare(ExtractOptions& options)
{
    WorkFolder* work = folder();
    if (!work)
        return {};
    if (work_.recorded()) {
        options.rename_images = work_.rename_images();
        if (encoding_)
            options.encoding = encoding_.get();
    }
    if (base_fd_ >= 0 && !base_adopted_) {
        // Marked before the attempt: prepare may be called again, but the base is adopted at most
        // once.
        base_adopted_ = true;
        TargetRefusal refusal;
        bool agrees = true;
        if (Error error = work->adopt_base(base_fd_, base_path_, options, agrees)) {
            refusal.kind = TargetRefusal::Kind::unreadable_base;
            refusal.error = std::move(error);
            return refusal;
        }
        if (!agrees) {
            refusal.kind = TargetRefusal::Kind::wrong_base;
            refusal.latest = work->latest_path();
            return refusal;
        }
    }
    return {};
}

Expected<ExtractOptions> Target::begin(int archive, const std::string& archive_path, const ExtractOptions& options)
{
    ExtractOptions walk = options;
    if (WorkFolder* work = folder()) {
        if (Error error = work->begin(archive, archive_path, options, options.progress, options_.overwrite))
            return error;
        // The caller's progress went into work->begin above; the walk reports to the work folder's
        // instead.
        walk.progress = work->progress();
        walk.plan = work->plan();
        walk.watcher = work->watcher();
        walk.own_temporary_names = work->named_as_pakrends();
        walk.reader = work->reader();
    }
    walked_ = true;
    return walk;
}

bool Target::leaves_all() const
{
    const WorkFolder* work = folder();
    return work && work->leaves_all();
}

std::span<const UpdateNotice> Target::finish_archive()
{
    WorkFolder* work = folder();
    if (!work)
        return {};
    work->finish();
    const std::vector<UpdateNotice>& notices = work->tally().notices;
    // Only notices added since the last call: with told_ at 2 and five notices, the span holds the
    // last three and told_ becomes 5. It views the tally's own vector, so use it before more are
    // added.
    const std::span<const UpdateNotice> untold(notices.data() + told_, notices.size() - told_);
    told_ = notices.size();
    return untold;
}

RecordFault Target::keep()
{
    WorkFolder* work = folder();
    if (!work)
        return {};
    work->finish();
    if (!work->worth_keeping()) {
        work->abandon();
        return {};
    }
    return work->store();
}

TargetEnd Target::finish()
{
    TargetEnd end;
    WorkFolder* work = folder();
    if (!work)
        return end;
    // If no begin succeeded, there is nothing to record and the work is abandoned.
    if (walked_)
        end.stored = keep();
    else
        work->abandon();
    const UpdateTally& tally = work->tally();
    end.kept = tally.kept;
    end.dropped = tally.dropped;
    end.deleted = tally.deleted;
    end.unknown = tally.unknown;
    // Says that a record was asked for, not that it was written; end.stored holds that outcome.
    end.recorded = options_.record;
    end.conflicts = tally.conflicts > 0;
    return end;
}

} // namespace pakrend::pak
