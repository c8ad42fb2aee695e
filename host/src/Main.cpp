// qzservice: recognises foreign tapes, catalogues them and restores their files.
//
// Exit codes, as tar's: 0 success, 1 a failure or an incomplete result, 2 a usage
// error; 128 + the signal when interrupted (130 for SIGINT, 143 for SIGTERM).

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "ServiceHost.h"
#include "qzservice/OperationRunner.h"

using namespace qzhost;

namespace {

volatile std::sig_atomic_t g_signal = 0;

// Catalogue items entered by this process (QZSERVICE_COUNTS, for benchmarks).
unsigned long long g_itemsEntered = 0;

// The first SIGINT or SIGTERM asks the work to stop at its next step and leave
// everything whole; a second one ends the program at once.
extern "C" void OnStopSignal(int signal)
{
    if (g_signal)
        _exit(128 + signal);
    g_signal = signal;
    qz::RequestStop();
}

void InstallSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    // The work sees the request at its next check; a write in progress (to a pipe
    // that is full, say) goes on rather than fail.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted(const CStatus& status)
{
    return g_signal != 0 || (status.IsFailure() && status.GetOSStatus() == ERROR_OPERATION_ABORTED);
}

void SayMountFailed(Output& out, const std::string& tape, const CStatus& status)
{
    if (Interrupted(status))
        out.Error("interrupted while recognising " + tape + "; nothing was done");
    else
        out.Error(tape + ": " + out.Explain(status));
}

enum class MountFor { Recognising, Cataloguing, Reading };

// Mounts a tape (with its catalogue when it is to be read), or says why it cannot and
// answers null.
MountedTape* MountOrSay(ServiceHost& host, Output& out, const std::string& tape, MountFor purpose)
{
    CStatus status;
    MountedTape* t = purpose == MountFor::Reading       ? host.MountKnown(tape, status)
                     : purpose == MountFor::Cataloguing ? host.MountToCatalogue(tape, status)
                                                        : host.Mount(tape, status);
    if (t && status.IsSuccess())
        return t;
    SayMountFailed(out, tape, status);
    return nullptr;
}

// Mounts the --mount tapes after those of the command and makes them one set, each
// continued by the one after it where its NextVolume does not say otherwise.
bool MountSetOrSay(ServiceHost& host, Output& out, const CommandLine& line, std::vector<MountedTape*> chain)
{
    for (const std::string& name : line.mounts) {
        chain.push_back(MountOrSay(host, out, name, MountFor::Reading));
        if (!chain.back())
            return false;
    }
    const CStatus status = host.ChainVolumes(chain);
    if (status.IsFailure())
        out.Error(out.Explain(status));
    return status.IsSuccess();
}

std::string Plural(unsigned long long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One line a tape; with several tapes each line begins with the tape's name, as grep
// names the file of each line when it reads several. A tape that cannot be
// recognised is reported and the others go on.
int Recognise(ServiceHost& host, Output& out, const CommandLine& line)
{
    int rc = 0;
    for (const std::string& tape : line.tapes) {
        MountedTape* t = MountOrSay(host, out, tape, MountFor::Recognising);
        if (!t) {
            if (qz::StopRequested())
                return 1;
            rc = 1;
            continue;
        }
        const std::string lead = line.tapes.size() > 1 ? Escape(tape) + "\t" : std::string();
        out.Print(lead + Escape(Utf8(t->format)) + "\t" + Escape(Utf8(t->volume->GetIDAsString())) +
                      (t->alert ? "\t(in alert state)" : "") + "\n",
                  false);
    }
    return rc;
}

// What a catalogue run that stopped before the end of the tape kept, and what to do:
// run it again where another run may get further; where the tape's own bytes stopped
// it, what the catalogue holds and that the files after them are not catalogued.
std::string WhatIsKept(const CatalogueSummary& summary)
{
    if (!summary.placed)
        return summary.inPlace ? "the catalogue made before is kept" : "no catalogue was kept";
    if (AnotherRunMayGetFurther(summary.end))
        return "the catalogue is kept, marked incomplete; run catalogue again";
    const std::string block = std::to_string(summary.failedAt);
    return (summary.damagedHeader ? "the header at block " + block + " is damaged"
                                  : "the tape cannot be read on from block " + block) +
           ": the catalogue is kept with the " + Plural(summary.files, "file", "files") +
           " before it, marked incomplete; the files after it are not catalogued";
}

int Catalogue(ServiceHost& host, Output& out, const CommandLine& line)
{
    int rc = 0;
    // One tape at a time: its volume number is searched and its catalogue claimed,
    // under the folder's lock, before the next tape is recognised, so that tapes
    // whose identities share a start number get numbers of their own.
    for (std::size_t i = 0; i < line.tapes.size(); ++i) {
        const std::string& name = line.tapes[i];
        CStatus status = host.LockCatalogues(line.lockTimeoutMs);
        if (status.IsFailure()) {
            const std::string notDone = i + 1 < line.tapes.size() ? name + " and the tapes after it were not catalogued"
                                                                  : name + " was not catalogued";
            out.Error(Interrupted(status) ? "interrupted while waiting for the catalogue folder; " + notDone
                                          : out.Explain(status) + "; " + notDone);
            return 1;
        }
        MountedTape* mounted = MountOrSay(host, out, name, MountFor::Cataloguing);
        if (!mounted) {
            host.UnlockCatalogues();
            if (g_signal)
                return 1;
            rc = 1;
            continue;
        }
        MountedTape& t = *mounted;
        CatalogueSummary summary;
        status = host.Catalogue(t, summary);
        g_itemsEntered += summary.items;
        const std::string kept = WhatIsKept(summary);
        if (status.IsFailure() && Interrupted(status)) {
            out.Error("interrupted: " + t.image + " was catalogued up to block " + std::to_string(summary.end.block) +
                      " (" + Plural(summary.files, "file", "files") + "); " + kept);
            return 1;
        }
        if (status.IsFailure()) {
            if (status.GetInternalErrorCode() == qz::kCodeAnalysisStopped)
                out.Error(t.image + ": " + kept);
            else
                out.Error(t.image + ": " + out.Explain(status));
            rc = 1;
            continue;
        }
        out.Print(Escape(t.image) + "\t" + Escape(Utf8(t.format)) + "\t" + Escape(Utf8(t.volume->GetIDAsString())) +
                      "\t" + Plural(summary.files, "file", "files") + ", " +
                      Plural(summary.directories, "folder", "folders") + "\n",
                  false);
    }
    return rc;
}

int List(ServiceHost& host, Output& out, const CommandLine& line)
{
    const std::string& tape = line.tapes[0];
    MountedTape* t = MountOrSay(host, out, tape, MountFor::Reading);
    if (!t)
        return 1;
    host.CheckComplete(*t);
    ListOptions options;
    options.everything = line.listAll;
    options.byName = line.sortByName;
    options.utc = line.utc;
    const CStatus status = host.List(*t, options);
    if (Interrupted(status)) {
        out.Error("interrupted: the listing of " + tape + " was cut short");
        return 1;
    }
    if (status.IsFailure() && !out.OutputFailed()) {
        out.Error(tape + ": " + out.Explain(status));
        return 1;
    }
    return status.IsFailure() ? 1 : 0;
}

int Property(ServiceHost& host, Output& out, const CommandLine& line)
{
    const std::string& tape = line.tapes[0];
    MountedTape* t = MountOrSay(host, out, tape, MountFor::Recognising);
    if (!t)
        return 1;
    CStatus status;
    if (line.names.empty()) {
        std::vector<std::pair<CString, CString>> properties;
        status = host.ListProperties(*t, properties);
        if (status.IsFailure()) {
            out.Error(tape + ": " + out.Explain(status));
            return 1;
        }
        if (properties.empty())
            out.Message(Output::Normal, tape + ": no property of " + Utf8(t->format) + " is set");
        for (const auto& [name, value] : properties)
            out.Print(Escape(Utf8(name)) + "\t" + Escape(Utf8(value)) + "\n", false);
        return 0;
    }
    const std::string& name = line.names[0];
    const CString wideName(mfc::BytesToWide(name).c_str());
    if (line.propertyHasValue) {
        status = host.SetProperty(*t, wideName, CString(mfc::BytesToWide(line.names[1]).c_str()));
        if (status.IsFailure()) {
            out.Error(tape + ": " + name + ": " + out.Explain(status));
            return 1;
        }
        return 0;
    }
    CString value;
    status = host.GetProperty(*t, wideName, value);
    if (status.IsFailure()) {
        out.Error(tape + ": " + out.Explain(status));
        return 1;
    }
    out.Print(Escape(Utf8(value)) + "\n", false);
    return 0;
}

// The words after the first tape of a restore: each that names the next volume of the
// tape before it (as that tape's NextVolume or the two catalogues show) is a further
// tape of the set; the first that does not, and every word after it, is a name. A
// word that names a tape and is still taken as a name is said to be one. False when
// a stop request met the recognition of a word.
bool SplitTapesAndNames(ServiceHost& host, Output& out, const CommandLine& line, std::vector<MountedTape*>& tapes,
                        std::vector<std::string>& names)
{
    std::size_t firstName = 0;
    for (; firstName < line.names.size(); ++firstName) {
        const std::string& word = line.names[firstName];
        MountedTape& before = *tapes.back();
        CStatus status;
        MountedTape* t = host.MountIfTape(word, status);
        if (Interrupted(status)) {
            SayMountFailed(out, word, status);
            return false;
        }
        const std::string asName = word + " is taken as a NAME, not as a further volume: ";
        if (!t) {
            if (status.IsFailure())
                out.Warning(asName + out.Explain(status));
            break;
        }
        if (!host.ContinuesSet(before, *t)) {
            out.Warning(asName + "it names a tape, but not the next volume of " + before.image +
                        " (the catalogues show no file that runs from the end of " + before.image +
                        " onto it, nor that it goes on where " + before.image +
                        " ends between two members, and the NextVolume of " + before.image + " does not name it)");
            break;
        }
        // The word may name a file of a tape given before as well: the volume wins,
        // which the user hears.
        for (MountedTape* given : tapes)
            if (host.HoldsName(*given, word)) {
                out.Warning(word + " names a file of " + given->image + " too: it is taken as the next volume, which " +
                            "continues " + before.image + " (to restore that file alone, name it in a command run " +
                            "from another folder)");
                break;
            }
        tapes.push_back(t);
    }
    names.assign(line.names.begin() + static_cast<std::ptrdiff_t>(firstName), line.names.end());
    return true;
}

int Restore(ServiceHost& host, Output& out, const CommandLine& line)
{
    std::vector<MountedTape*> tapes{MountOrSay(host, out, line.tapes[0], MountFor::Reading)};
    if (!tapes[0])
        return 1;
    std::vector<std::string> names;
    if (!SplitTapesAndNames(host, out, line, tapes, names))
        return 1;
    if (!MountSetOrSay(host, out, line, tapes))
        return 1;
    RestoreSummary summary;
    const CStatus status = host.Restore(tapes, names, line.folder, summary);
    if (Interrupted(status)) {
        out.Error("interrupted: restored " + std::to_string(summary.files) + " of " +
                  Plural(summary.chosen, "file", "files") + " into " + line.folder +
                  (summary.removed.empty() ? std::string() : "; " + summary.removed + ", being restored, was removed"));
        return 1;
    }
    if (!summary.started)
        return 1;  // the restore said why
    std::string text = "restored " + Plural(summary.files, "file", "files") + " (" +
                       Plural(summary.bytes, "byte", "bytes") + "), " +
                       Plural(summary.directories, "folder", "folders");
    if (summary.failed)
        text += ", " + std::to_string(summary.failed) + " failed";
    if (summary.missing)
        text += ", " + std::to_string(summary.missing) + " not in the catalogue";
    out.Message(Output::Normal, text);
    if (status.GetInternalErrorCode() == qz::kCodeCatalogueIncomplete)
        out.Error(out.Explain(status));
    return status.IsFailure() ? 1 : 0;
}

int Read(ServiceHost& host, Output& out, const CommandLine& line)
{
    const std::string& tape = line.tapes[0];
    MountedTape* t = MountOrSay(host, out, tape, MountFor::Reading);
    if (!t || !MountSetOrSay(host, out, line, {t}))
        return 1;
    host.CheckComplete(*t);
    const CStatus status = host.ReadPart(*t, line.names[0], line.offset, line.length, stdout);
    if (Interrupted(status)) {
        out.Error("interrupted: the part read of " + line.names[0] + " was cut short");
        return 1;
    }
    if (status.IsFailure()) {
        // "NAME: not in the catalogue" and "NAME is a folder" name the file already.
        std::string where = out.OutputFailed() ? "standard output: " : line.names[0] + ": ";
        if (status.GetInternalErrorCode() == qz::kCodeNoSuchFile || status.GetInternalErrorCode() == qz::kCodeReadOfFolder)
            where.clear();
        out.Error(where + out.Explain(status));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (line.usageError) {
        std::fprintf(stderr, "qzservice: %s\n%s\n", Escape(*line.usageError).c_str(), UsageHint(line).c_str());
        return 2;
    }
    if (line.help || line.version) {
        Output out;
        out.Print(line.help ? *line.help : *line.version, false);
        std::string reason;
        if (!out.CloseStandardOutput(reason)) {
            out.Error("standard output: " + reason);
            return 1;
        }
        return 0;
    }

    Output out(static_cast<Output::Level>(line.verbosity));
    InstallSignalHandlers();
    int rc = 1;
    {
        ServiceHost host(out);
        HostOptions options = line.options;
        options.writesCatalogues =
            line.command == CommandKind::Catalogue || (line.command == CommandKind::Property && line.propertyHasValue);
        if (host.Start(options).IsSuccess()) {
            switch (line.command) {
            case CommandKind::Recognise: rc = Recognise(host, out, line); break;
            case CommandKind::Catalogue: rc = Catalogue(host, out, line); break;
            case CommandKind::List: rc = List(host, out, line); break;
            case CommandKind::Property: rc = Property(host, out, line); break;
            case CommandKind::Restore: rc = Restore(host, out, line); break;
            case CommandKind::Read: rc = Read(host, out, line); break;
            case CommandKind::None: break;
            }
        }
    }
    // For benchmarks: the drive steps and catalogue items of the run, on standard error.
    if (const char* counts = std::getenv("QZSERVICE_COUNTS"); counts && *counts)
        std::fprintf(stderr, "counts: steps=%llu items=%llu\n", static_cast<unsigned long long>(qz::StepsRun()),
                     g_itemsEntered);
    const bool failedBefore = out.OutputFailed();
    std::string reason;
    if (!out.CloseStandardOutput(reason)) {
        if (!(line.command == CommandKind::Read && failedBefore && rc != 0))
            out.Error("standard output: " + reason);
        rc = rc ? rc : 1;
    }
    if (g_signal)
        rc = 128 + g_signal;
    return rc;
}
