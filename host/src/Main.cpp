// qzservice: recognises foreign tapes, catalogues them and restores their files.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <optional>

#include "ServiceHost.h"

using namespace qzhost;

namespace {

int Fail(Output& out, const std::string& what, const CStatus& status)
{
    out.Error(what + ": " + Output::Describe(status));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"qzservice: recognise, catalogue and restore foreign tapes.\n"
                 "A TAPE is a SIMH tape image (a name ending in .tap) or a plain image of fixed-size blocks."};
    app.require_subcommand(1);

    HostOptions options;
    bool verbose = false, quiet = false;
    std::string image = "auto";
    app.add_option("--plugins", options.pluginFolder, "folder of the file-system plug-ins (default: beside the program)");
    app.add_option("--catalogues", options.catalogueFolder,
                   "folder of the catalogues and saved state (default: $XDG_DATA_HOME/qzservice)");
    app.add_option("--config", options.configFile, "configuration file (INI)");
    app.add_flag("-v,--verbose", verbose, "show every message");
    app.add_flag("-q,--quiet", quiet, "show only errors");
    app.add_option("--image", image, "kind of image: auto, simh or plain")->check(CLI::IsMember({"auto", "simh", "plain"}));
    app.add_option("--block-size", options.plainBlockSize, "block size of a plain image (default 10240)")
        ->check(CLI::Range(1u, 16u * 1024 * 1024));

    std::string tape;
    std::vector<std::string> tapes;

    auto* recognise = app.add_subcommand("recognise", "which file system recognises the tape, and its volume ID");
    recognise->add_option("TAPE", tape, "tape image")->required();

    auto* catalogue = app.add_subcommand("catalogue", "recognise and analyse each tape into its catalogue "
                                                      "(tapes named together are mounted together)");
    catalogue->add_option("TAPE", tapes, "tape images")->required();

    bool listAll = false;
    auto* list = app.add_subcommand("list", "the catalogue of the tape's volume: size, time and name of each file");
    list->add_option("TAPE", tape, "tape image")->required();
    list->add_flag("--all", listAll, "also show start blocks, versions, extents and sync items");

    std::string propertyName;
    std::optional<std::string> propertyValue;
    auto* property = app.add_subcommand("property", "read a file-system property, or set it (an empty VALUE clears it)");
    property->add_option("TAPE", tape, "tape image")->required();
    property->add_option("NAME", propertyName, "property name, such as NextVolume")->required();
    property->add_option("VALUE", propertyValue, "new value");

    std::vector<std::string> names;
    std::vector<std::string> mounts;
    std::string folder;
    auto* restore = app.add_subcommand("restore", "restore whole files (no NAME: every file) into a folder");
    restore->add_option("TAPE", tape, "tape image")->required();
    restore->add_option("NAME", names, "files or directories to restore, as list shows them");
    restore->add_option("--to", folder, "folder to restore into")->required();
    restore->add_option("--mount", mounts, "further volumes to mount (the next volumes of a set)");

    std::string readName;
    ULONGLONG offset = 0, length = 0;
    auto* read = app.add_subcommand("read", "write part of a file to standard output");
    read->add_option("TAPE", tape, "tape image")->required();
    read->add_option("NAME", readName, "file, as list shows it")->required();
    read->add_option("--offset", offset, "first byte")->required();
    read->add_option("--length", length, "number of bytes")->required();

    CLI11_PARSE(app, argc, argv);

    Output out(quiet ? Output::Quiet : verbose ? Output::Verbose : Output::Normal);
    options.imageKind = image == "simh" ? ImageKind::Simh : image == "plain" ? ImageKind::Plain : ImageKind::Auto;

    ServiceHost host(out);
    CStatus status = host.Start(options);
    if (status.IsFailure())
        return Fail(out, "cannot start the service", status);

    if (*recognise) {
        MountedTape* t = host.Mount(tape, status);
        if (!t || status.IsFailure())
            return Fail(out, tape, status);
        std::printf("%s\t%s%s\n", Utf8(t->format).c_str(), Utf8(t->volume->GetIDAsString()).c_str(),
                    t->alert ? "\t(in alert state)" : "");
        return 0;
    }

    if (*catalogue) {
        std::vector<MountedTape*> mounted;
        for (const std::string& name : tapes) {
            MountedTape* t = host.Mount(name, status);
            if (!t || status.IsFailure())
                return Fail(out, name, status);
            mounted.push_back(t);
        }
        int rc = 0;
        for (MountedTape* t : mounted) {
            CatalogueSummary summary;
            status = host.Catalogue(*t, summary);
            if (status.IsFailure()) {
                rc = Fail(out, t->image, status);
                continue;
            }
            std::printf("%s\t%s\t%s\t%llu files, %llu directories\n", t->image.c_str(), Utf8(t->format).c_str(),
                        Utf8(t->volume->GetIDAsString()).c_str(), summary.files, summary.directories);
        }
        return rc;
    }

    if (*list) {
        MountedTape* t = host.MountKnown(tape, status);
        if (!t || status.IsFailure())
            return Fail(out, tape, status);
        status = host.List(*t, listAll, stdout);
        return status.IsFailure() ? Fail(out, tape, status) : 0;
    }

    if (*property) {
        MountedTape* t = host.Mount(tape, status);
        if (!t || status.IsFailure())
            return Fail(out, tape, status);
        // The other tapes the user knows are in the system through their catalogues.
        const CString name(mfc::BytesToWide(propertyName).c_str());
        if (propertyValue) {
            status = host.SetProperty(*t, name, CString(mfc::BytesToWide(*propertyValue).c_str()));
            return status.IsFailure() ? Fail(out, propertyName, status) : 0;
        }
        CString value;
        status = host.GetProperty(*t, name, value);
        if (status.IsFailure())
            return Fail(out, propertyName, status);
        std::printf("%s\n", Utf8(value).c_str());
        return 0;
    }

    if (*restore) {
        MountedTape* t = host.MountKnown(tape, status);
        if (!t || status.IsFailure())
            return Fail(out, tape, status);
        for (const std::string& name : mounts) {
            MountedTape* other = host.MountKnown(name, status);
            if (!other || status.IsFailure())
                return Fail(out, name, status);
        }
        RestoreSummary summary;
        status = host.Restore(*t, names, folder, summary);
        out.Message(Output::Normal, "restored " + std::to_string(summary.files) + " files (" +
                                        std::to_string(summary.bytes) + " bytes), " +
                                        std::to_string(summary.directories) + " directories" +
                                        (summary.failed ? ", " + std::to_string(summary.failed) + " failed" : ""));
        return status.IsFailure() ? 1 : 0;
    }

    if (*read) {
        MountedTape* t = host.MountKnown(tape, status);
        if (!t || status.IsFailure())
            return Fail(out, tape, status);
        status = host.ReadPart(*t, readName, offset, length, stdout);
        return status.IsFailure() ? Fail(out, readName, status) : 0;
    }
    return 0;
}
