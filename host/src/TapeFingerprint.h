// What tells apart two tapes that share an identity (two archives written from one
// folder on two days start with the same member at the same time): a fingerprint of
// the tape's content, kept beside its catalogue.
//
// The content is the tape as a drive reads it, not the file that holds it: the bytes
// of its data records in order, the tape marks and damaged records between them, and
// their totals. A plain image and a SIMH image of the same records are one tape (a tar
// archive and the image qztape builds of it share a catalogue), however the records are
// framed or blocked; marks after the last data record (an implied one, or the two that
// end a SIMH image) are left out. The bytes hashed are the first and the last MiB of
// data and 62 pieces of 4 KiB spread evenly between, so the cost does not grow with
// the tape.
#pragma once

#include <string>

class CTapeDrive;

namespace qzhost {

// The fingerprint of the tape that a drive over the image file reads: a text that
// names its own scheme, "" when the drive is not over an image file or the file
// cannot be read.
std::string FingerprintTape(const CTapeDrive& drive, const std::string& image);

}  // namespace qzhost
