#ifndef HYPHAE_DEVAV_H_
#define HYPHAE_DEVAV_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

class Writer;

// One revision of a hypha, as read from its "m.json".
struct Revision {
  int64_t Id = 0;
  std::string Name;
  std::string TextPath;
  std::string Markup;
  std::string BinaryPath;
  std::string MimeType;
  int64_t RevisionTime = 0;
  std::vector<std::string> Tags;
  std::string RevisionAuthor;
  std::string RevisionComment;

  bool operator==(const Revision&) const = default;
};

// A hypha: a page of the wiki, as read from its "mm.json".
struct Devav {
  std::string Path;
  int64_t CreationTime = 0;
  std::string Name;
  bool Deleted = false;
  std::string ParentName;
  std::vector<std::string> ChildrenNames;
  std::vector<Revision> Revisions;

  bool operator==(const Devav&) const = default;
};

// Empties a record to what a new one holds, keeping its buffers for the
// next page.
void clear(Revision& revision);
void clear(Devav& devav);

// Reads a metadata document onto a record that may already hold values:
// every member of the document is applied in order, absent keys leave their
// fields alone. A hypha's "Revisions" is the exception: its elements are
// checked as revisions, but the member is applied to nothing, so that
// `Revisions` keeps what it held (no text form shows a hypha's revisions).
// On failure, running out of memory included (then the message is the
// system's for ENOMEM), the record is left exactly as it was.
Error readDevav(const std::string& document, Devav& devav);
Error readRevision(const std::string& document, Revision& revision);

// The text forms of the records.
std::string String(const Devav& devav);
std::string String(const Revision& revision);
void appendString(std::string& out, const Devav& devav);
void appendString(std::string& out, const Revision& revision);
// The text forms put down at `out`, which has room for at least
// textSizeBound() bytes; each returns the end of what it wrote.
size_t textSizeBound(const Devav& devav);
size_t textSizeBound(const Revision& revision);
char* writeText(char* out, const Devav& devav);
char* writeText(char* out, const Revision& revision);
// The text form written to `out`, in place where its buffer has room.
void writeText(Writer& out, const Revision& revision);

// Appends `bytes` to `out`, each byte that is not part of a well-formed UTF-8
// sequence replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view bytes);

#endif  // HYPHAE_DEVAV_H_
