// The print spooler over CUPS (printers and jobs), and the choice of spooler.
#include "desk/services/spooler.h"

#include <cups/cups.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "desk/detail/codec.h"
#include "vesk/utf.h"

namespace desk {

namespace {

// libcups, loaded with the first call that needs it rather than with every start of the program
// (with the thirty libraries under it, it took 12 ms of each start). Its calls go through this
// table, by their own names.
struct CupsCalls {
  decltype(&::cupsAddOption) cupsAddOption = nullptr;
  decltype(&::cupsCopyDestInfo) cupsCopyDestInfo = nullptr;
  decltype(&::cupsFindDestDefault) cupsFindDestDefault = nullptr;
  decltype(&::cupsFreeDestInfo) cupsFreeDestInfo = nullptr;
  decltype(&::cupsFreeDests) cupsFreeDests = nullptr;
  decltype(&::cupsFreeJobs) cupsFreeJobs = nullptr;
  decltype(&::cupsFreeOptions) cupsFreeOptions = nullptr;
  decltype(&::cupsGetDestMediaByIndex) cupsGetDestMediaByIndex = nullptr;
  decltype(&::cupsGetDestMediaCount) cupsGetDestMediaCount = nullptr;
  decltype(&::cupsGetDestMediaDefault) cupsGetDestMediaDefault = nullptr;
  decltype(&::cupsGetDests2) cupsGetDests2 = nullptr;
  decltype(&::cupsGetJobs2) cupsGetJobs2 = nullptr;
  decltype(&::cupsGetNamedDest) cupsGetNamedDest = nullptr;
  decltype(&::cupsGetOption) cupsGetOption = nullptr;
  decltype(&::cupsLastErrorString) cupsLastErrorString = nullptr;
  decltype(&::cupsLocalizeDestMedia) cupsLocalizeDestMedia = nullptr;
  decltype(&::cupsPrintFile2) cupsPrintFile2 = nullptr;
  decltype(&::httpSeparateURI) httpSeparateURI = nullptr;
  decltype(&::ippGetString) ippGetString = nullptr;
};

// Without the library every call answers as a print server that cannot be reached would: no
// printers, no jobs, nothing printed, and why.
std::string& cupsMissing() {
  // Written once, inside the initialiser in cups(), before any caller gets the table.
  // cupsLastErrorString hands out a pointer into it, so it must not change later.
  static std::string why;
  return why;
}

// Callers use the table without testing for null, so each member gets a function here. The lambdas
// capture nothing, which lets them turn into plain function pointers.
CupsCalls missingCups() {
  CupsCalls calls;
  calls.cupsGetDests2 = [](http_t*, cups_dest_t** dests) {
    *dests = nullptr;
    // With a count of 0 and a null list, the loops over printers do not run and find returns null.
    return 0;
  };
  calls.cupsFreeDests = [](int, cups_dest_t*) {};
  calls.cupsGetNamedDest = [](http_t*, const char*, const char*) -> cups_dest_t* { return nullptr; };
  calls.cupsGetOption = [](const char*, int, cups_option_t*) -> const char* { return nullptr; };
  // The count comes back unchanged and the option list stays null, so submit frees an empty list.
  calls.cupsAddOption = [](const char*, const char*, int count, cups_option_t**) { return count; };
  calls.cupsFreeOptions = [](int, cups_option_t*) {};
  // 0 is how CUPS reports a job that was not accepted. submit then asks cupsLastErrorString, which
  // gives the reason the library is not there.
  calls.cupsPrintFile2 = [](http_t*, const char*, const char*, const char*, int, cups_option_t*) { return 0; };
  calls.cupsLastErrorString = []() -> const char* { return cupsMissing().c_str(); };
  calls.cupsGetJobs2 = [](http_t*, cups_job_t** jobs, const char*, int, int) {
    *jobs = nullptr;
    return 0;
  };
  calls.cupsFreeJobs = [](int, cups_job_t*) {};
  // Null makes readMedia return with ok false and papers return nothing, so the media calls below
  // are not reached from there.
  calls.cupsCopyDestInfo = [](http_t*, cups_dest_t*) -> cups_dinfo_t* { return nullptr; };
  calls.cupsFreeDestInfo = [](cups_dinfo_t*) {};
  calls.cupsGetDestMediaCount = [](http_t*, cups_dest_t*, cups_dinfo_t*, unsigned) { return 0; };
  calls.cupsGetDestMediaByIndex = [](http_t*, cups_dest_t*, cups_dinfo_t*, int, unsigned, cups_size_t*) { return 0; };
  calls.cupsGetDestMediaDefault = [](http_t*, cups_dest_t*, cups_dinfo_t*, unsigned, cups_size_t*) { return 0; };
  calls.cupsFindDestDefault = [](http_t*, cups_dest_t*, cups_dinfo_t*, const char*) -> ipp_attribute_t* { return nullptr; };
  calls.cupsLocalizeDestMedia = [](http_t*, cups_dest_t*, cups_dinfo_t*, unsigned, cups_size_t*) -> const char* {
    return nullptr;
  };
  calls.ippGetString = [](ipp_attribute_t*, int, const char**) -> const char* { return nullptr; };
  calls.httpSeparateURI = [](http_uri_coding_t, const char*, char*, int, char*, int, char*, int, int*, char*, int) {
    // This status lies below HTTP_URI_STATUS_OK, so printers() leaves the server name empty.
    return HTTP_URI_STATUS_BAD_URI;
  };
  return calls;
}

// The table is built by the first call, and C++ makes other threads wait until it is done. The
// outcome stays for the life of the process: a failed load is not tried again.
const CupsCalls& cups() {
  static const CupsCalls table = [] {
    CupsCalls calls;
    // The handle is not closed, because the pointers in the table lead into the library for as
    // long as the process runs. RTLD_LOCAL keeps its symbols out of the global scope.
    void* library = ::dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
    bool whole = library != nullptr;
    auto load = [&](auto& call, const char* name) {
      // The cast takes its type from the member itself, so pointer and signature cannot drift
      // apart. Without a library dlsym is not called and the member stays null.
      call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(library ? ::dlsym(library, name) : nullptr);
      // One missing symbol is enough to give up the whole table; a partly filled one would crash
      // at the first null member.
      whole = whole && call != nullptr;
    };
    load(calls.cupsAddOption, "cupsAddOption");
    load(calls.cupsCopyDestInfo, "cupsCopyDestInfo");
    load(calls.cupsFindDestDefault, "cupsFindDestDefault");
    load(calls.cupsFreeDestInfo, "cupsFreeDestInfo");
    load(calls.cupsFreeDests, "cupsFreeDests");
    load(calls.cupsFreeJobs, "cupsFreeJobs");
    load(calls.cupsFreeOptions, "cupsFreeOptions");
    load(calls.cupsGetDestMediaByIndex, "cupsGetDestMediaByIndex");
    load(calls.cupsGetDestMediaCount, "cupsGetDestMediaCount");
    load(calls.cupsGetDestMediaDefault, "cupsGetDestMediaDefault");
    load(calls.cupsGetDests2, "cupsGetDests2");
    load(calls.cupsGetJobs2, "cupsGetJobs2");
    load(calls.cupsGetNamedDest, "cupsGetNamedDest");
    load(calls.cupsGetOption, "cupsGetOption");
    load(calls.cupsLastErrorString, "cupsLastErrorString");
    load(calls.cupsLocalizeDestMedia, "cupsLocalizeDestMedia");
    load(calls.cupsPrintFile2, "cupsPrintFile2");
    load(calls.httpSeparateURI, "httpSeparateURI");
    load(calls.ippGetString, "ippGetString");
    if (whole) return calls;
    // dlerror may return null, hence the fixed text as a fallback.
    const char* why = ::dlerror();
    cupsMissing() = std::string("printing is not available: ") + (why ? why : "libcups.so.2 cannot be loaded");
    return missingCups();
  }();
  return table;
}

// Text from CUPS is meant to be UTF-8; anything else is replaced, never passed on.
std::string clean(const char* text) {
  // An option the queue does not have comes as null and becomes an empty string, so callers can
  // pass the result of option() straight in.
  if (text == nullptr) return std::string();
  return detail::utf16ToUtf8(detail::utf8ToUtf16(text));
}

// The pointer belongs to the destination's option list and is valid only until the destination is
// freed. Null means the option is not set.
const char* option(const cups_dest_t& dest, const char* name) {
  return cups().cupsGetOption(name, dest.num_options, dest.options);
}

// A destination with an instance is named "office/draft", one without just "office". The list,
// Dests::find and defaultPrinter all build names here, so they can be compared with each other.
std::string destName(const cups_dest_t& dest) {
  std::string name = clean(dest.name);
  if (dest.instance != nullptr && *dest.instance != '\0') name.append("/").append(clean(dest.instance));
  return name;
}

std::vector<std::string> splitReasons(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string s = text;
  size_t start = 0;
  // For "door-open,paused" the first pass takes 0 to 9 and the second starts at 10 and ends at the
  // size, 16. start then becomes 17 and the loop ends.
  while (start <= s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    // Empty pieces, as in "a,,b" or after a trailing comma, are left out.
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

unsigned printerType(const cups_dest_t& dest) {
  const char* t = option(dest, "printer-type");
  // The option is a decimal number made of CUPS_PRINTER_ bits. Without it the result is 0, so the
  // printer counts as local and without colour.
  return t ? static_cast<unsigned>(std::strtoul(t, nullptr, 10)) : 0u;
}

// The destinations of the server, freed when the list goes.
struct Dests {
  int count = 0;
  cups_dest_t* list = nullptr;
  // Each Dests object asks the library anew, so the list is as fresh as the call that made it. The
  // destructor frees it, and copying is forbidden because two owners would free it twice.
  Dests() { count = cups().cupsGetDests2(CUPS_HTTP_DEFAULT, &list); }
  ~Dests() { cups().cupsFreeDests(count, list); }
  Dests(const Dests&) = delete;
  Dests& operator=(const Dests&) = delete;
  // The pointer leads into this list and ends with the Dests object. Null when no destination has
  // the name.
  cups_dest_t* find(const std::string& name) {
    for (int i = 0; i < count; ++i) {
      if (destName(list[i]) == name) return &list[i];
    }
    return nullptr;
  }
};

// The media of a destination, by index, with the default's index (-1 when it has none).
struct MediaList {
  std::vector<cups_size_t> sizes;
  // Counts within sizes, not in the numbering of CUPS: the two differ once an entry could not be
  // read.
  int defaultIndex = -1;
  std::string colorMode;  // print-color-mode's default
  // False when the queue's details could not be fetched, which is different from a queue that
  // lists no media.
  bool ok = false;
};

MediaList readMedia(cups_dest_t* dest) {
  MediaList media;
  cups_dinfo_t* info = cups().cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
  if (info == nullptr) return media;
  media.ok = true;
  const int n = cups().cupsGetDestMediaCount(CUPS_HTTP_DEFAULT, dest, info, CUPS_MEDIA_FLAGS_DEFAULT);
  for (int i = 0; i < n; ++i) {
    cups_size_t size;
    std::memset(&size, 0, sizeof size);
    // An entry that cannot be read is skipped, and those after it move up by one. papers() skips
    // in the same way, so both give a size the same position.
    if (cups().cupsGetDestMediaByIndex(CUPS_HTTP_DEFAULT, dest, info, i, CUPS_MEDIA_FLAGS_DEFAULT,
                                &size)) {
      media.sizes.push_back(size);
    }
  }
  // The queue's own default ("media-default"); the library's choice (which may follow the
  // locale) only when the queue names none.
  std::string defaultName;
  if (ipp_attribute_t* def = cups().cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, "media")) {
    // The string belongs to the attribute inside info and is copied here, because info is freed
    // before the function returns.
    if (const char* value = cups().ippGetString(def, 0, nullptr)) defaultName = value;
  }
  if (defaultName.empty()) {
    cups_size_t def;
    std::memset(&def, 0, sizeof def);
    if (cups().cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, dest, info, CUPS_MEDIA_FLAGS_DEFAULT, &def)) {
      defaultName = def.media;
    }
  }
  // Only an exact name match counts. When the default is not among the sizes listed, the index
  // stays -1 and printers() gives no paper.
  for (size_t i = 0; i < media.sizes.size(); ++i) {
    if (defaultName == media.sizes[i].media) {
      media.defaultIndex = static_cast<int>(i);
      break;
    }
  }
  if (ipp_attribute_t* mode = cups().cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info,
                                                  "print-color-mode")) {
    const char* value = cups().ippGetString(mode, 0, nullptr);
    if (value != nullptr) media.colorMode = value;
  }
  // Released last, since the attributes read above live inside it.
  cups().cupsFreeDestInfo(info);
  return media;
}

// The nominal size a PWG name states ("iso_a4_210x297mm", "na_letter_8.5x11in") in tenths of a
// millimetre: the driver's measure can be a rounded point count (595 points is 209.9 mm).
bool sizeFromMediaName(const std::string& name, int32_t* width, int32_t* height) {
  // For "iso_a4_210x297mm" the part after the last underscore is "210x297mm". The unit gives 10
  // tenths per millimetre, so the result is 2100 by 2970. For "na_letter_8.5x11in" the factor is
  // 254 and the result 2159 by 2794.
  const size_t last = name.rfind('_');
  // At least three characters must follow the underscore: a two-letter unit and something before
  // it.
  if (last == std::string::npos || name.size() < last + 4) return false;
  std::string size = name.substr(last + 1);
  double perUnit = 0;
  if (size.size() > 2 && size.compare(size.size() - 2, 2, "mm") == 0) perUnit = 10.0;
  if (size.size() > 2 && size.compare(size.size() - 2, 2, "in") == 0) perUnit = 254.0;
  if (perUnit == 0) return false;
  size.erase(size.size() - 2);
  const size_t x = size.find('x');
  if (x == std::string::npos) return false;
  char* end = nullptr;
  const std::string w = size.substr(0, x), h = size.substr(x + 1);
  const double wv = std::strtod(w.c_str(), &end);
  // strtod stops at the first character it cannot use, so anything left over means the part is no
  // plain number.
  if (w.empty() || *end != '\0') return false;
  const double hv = std::strtod(h.c_str(), &end);
  // Written as !(wv > 0) so that a NaN is refused as well. The limit of 10000 keeps the largest
  // result at 2540000, well within 32 bits. Width and height are written only past this point, so
  // a caller sees them unchanged on false.
  if (h.empty() || *end != '\0' || !(wv > 0) || !(hv > 0) || wv > 10000 || hv > 10000) return false;
  *width = static_cast<int32_t>(wv * perUnit + 0.5);
  *height = static_cast<int32_t>(hv * perUnit + 0.5);
  return true;
}

int16_t codeAt(const MediaList& media, size_t index) {
  const int16_t code = paperCodeForMedia(media.sizes[index].media);
  // A size without a standard code gets one from its position: index 3 becomes DMPAPER_USER + 3.
  // The default paper from printers() therefore matches the code in papers() only as long as both
  // build the list alike.
  return code != 0 ? code : static_cast<int16_t>(DMPAPER_USER + index);
}

class CupsSpooler final : public PrintSpooler {
 public:
  std::optional<std::vector<PrinterRecord>> printers() override {
    // Frees the whole list on return, so everything kept in a record must be copied out of it.
    Dests dests;
    std::vector<PrinterRecord> out;
    for (int i = 0; i < dests.count; ++i) {
      cups_dest_t& dest = dests.list[i];
      PrinterRecord r;
      r.name = destName(dest);
      r.driver = clean(option(dest, "printer-make-and-model"));
      r.port = clean(option(dest, "device-uri"));
      if (const char* location = option(dest, "printer-location")) r.location = clean(location);
      const unsigned type = printerType(dest);
      // Only a remote queue has a print server to name; for a local one server stays empty.
      if ((type & CUPS_PRINTER_REMOTE) != 0) {
        if (const char* uri = option(dest, "printer-uri-supported")) {
          char scheme[32], user[256], host[256], resource[1024];
          int port = 0;
          // Statuses above OK are accepted too: CUPS uses them for URIs it could split but finds
          // unusual. The sizes passed keep each part within its buffer.
          if (cups().httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, user, sizeof user,
                              host, sizeof host, &port, resource,
                              sizeof resource) >= HTTP_URI_STATUS_OK) {
            r.server = clean(host);
          }
        }
      }
      const char* state = option(dest, "printer-state");
      const char* accepting = option(dest, "printer-is-accepting-jobs");
      // A missing state is taken as 3, idle, which sets no status bit. A missing accepting option
      // counts as accepting; only "false" says otherwise.
      r.status = statusWordForCupsState(state ? std::atoi(state) : 3,
                                        splitReasons(option(dest, "printer-state-reasons")),
                                        accepting == nullptr || std::strcmp(accepting, "false") != 0);
      r.attributes = PRINTER_ATTRIBUTE_QUEUED |
                     ((type & CUPS_PRINTER_REMOTE) ? PRINTER_ATTRIBUTE_NETWORK
                                                   : PRINTER_ATTRIBUTE_LOCAL);
      if (dest.is_default) r.attributes |= PRINTER_ATTRIBUTE_DEFAULT;
      const char* shared = option(dest, "printer-is-shared");
      if (shared != nullptr && std::strcmp(shared, "true") == 0) {
        r.attributes |= PRINTER_ATTRIBUTE_SHARED;
      }
      // The device mode: the queue's default colour mode and paper.
      const MediaList media = readMedia(&dest);
      // When the details could not be read, the record's defaults are left unset rather than
      // filled with guesses.
      if (media.ok) {
        PrinterDefaults defaults;
        if (!media.colorMode.empty()) {
          // Any other mode, such as "auto", counts as colour. Only without a default mode does the
          // printer's colour bit decide.
          defaults.color = media.colorMode == "monochrome" ? DMCOLOR_MONOCHROME : DMCOLOR_COLOR;
        } else {
          defaults.color = (type & CUPS_PRINTER_COLOR) ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
        }
        if (media.defaultIndex >= 0) {
          defaults.paperSize = codeAt(media, static_cast<size_t>(media.defaultIndex));
        }
        r.defaults = defaults;
      }
      out.push_back(std::move(r));
    }
    // A server that cannot be reached gives an empty list, not an empty optional.
    return out;
  }

  // The user's default as the library resolves it ($LPDEST, $PRINTER, lpoptions, the server's),
  // named as the printer list names it; one request instead of the whole list.
  std::string defaultPrinter() override {
    // A null name asks for the default destination. It comes as a list of one that the caller
    // owns, hence the count of 1 when it is freed below.
    cups_dest_t* dest = cups().cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
    if (dest == nullptr) return std::string();
    std::string name = destName(*dest);
    cups().cupsFreeDests(1, dest);
    return name;
  }

  int colorDevice(const std::string& printer) override {
    Dests dests;
    cups_dest_t* dest = dests.find(printer);
    if (dest == nullptr) return -1;
    // 1 and 0 answer for a known printer; the -1 above is for one that is not in the list.
    return (printerType(*dest) & CUPS_PRINTER_COLOR) ? 1 : 0;
  }

  std::optional<std::vector<PaperRecord>> papers(const std::string& printer) override {
    Dests dests;
    cups_dest_t* dest = dests.find(printer);
    if (dest == nullptr) return std::nullopt;
    cups_dinfo_t* info = cups().cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
    // No value means the printer is unknown or its details could not be read; a printer without
    // media gives an empty list instead.
    if (info == nullptr) return std::nullopt;
    std::vector<PaperRecord> out;
    MediaList media;
    const int n = cups().cupsGetDestMediaCount(CUPS_HTTP_DEFAULT, dest, info, CUPS_MEDIA_FLAGS_DEFAULT);
    for (int i = 0; i < n; ++i) {
      cups_size_t size;
      std::memset(&size, 0, sizeof size);
      if (!cups().cupsGetDestMediaByIndex(CUPS_HTTP_DEFAULT, dest, info, i, CUPS_MEDIA_FLAGS_DEFAULT,
                                   &size)) {
        continue;
      }
      // Added before codeAt is called, which looks up the entry at the last position.
      media.sizes.push_back(size);
      PaperRecord p;
      p.code = codeAt(media, media.sizes.size() - 1);
      // CUPS measures in hundredths of a millimetre.
      if (!sizeFromMediaName(size.media, &p.width, &p.height)) {
        // Hundredths become tenths by whole division: 20990 gives 2099. Used only for names that
        // state no readable size.
        p.width = size.width / 10;
        p.height = size.length / 10;
      }
      const char* name =
          cups().cupsLocalizeDestMedia(CUPS_HTTP_DEFAULT, dest, info, CUPS_MEDIA_FLAGS_DEFAULT, &size);
      // The name from CUPS is meant for people; the PWG name stands in when there is none.
      fillNameSlot(name ? std::string(name) : std::string(size.media), p.name);
      out.push_back(p);
    }
    cups().cupsFreeDestInfo(info);
    return out;
  }

  std::optional<PrinterState> printer(const std::string& name) override {
    if (name.empty()) return std::nullopt;
    cups_dest_t* dest = cups().cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr);
    if (dest == nullptr) return std::nullopt;
    PrinterState s;
    s.name = dest->name;
    const char* state = option(*dest, "printer-state");
    // 4 and 5 are the IPP states for processing and stopped. Any other value, or none, leaves the
    // state PrinterState starts with.
    if (state && std::string(state) == "5") {
      s.state = PrinterState::Kind::Stopped;
    } else if (state && std::string(state) == "4") {
      s.state = PrinterState::Kind::Processing;
    }
    const char* accepting = option(*dest, "printer-is-accepting-jobs");
    s.accepting = accepting == nullptr || std::string(accepting) == "true";
    // The option pointers end here, so everything has been copied into s by now.
    cups().cupsFreeDests(1, dest);
    return s;
  }

  // Each cupsAddOption may move the list and returns its new length, so the count must be carried
  // from call to call. Both go to cupsFreeOptions once the job is sent.
  int submit(const PrintJob& job, std::string* error) override {
    cups_option_t* options = nullptr;
    int count = 0;
    // A count below 1 is sent as a single copy.
    const std::string copies = std::to_string(job.copies < 1 ? 1 : job.copies);
    count = cups().cupsAddOption("copies", copies.c_str(), count, &options);
    // With any value other than 1 or 2 no colour option is sent, and the queue's own default
    // applies.
    if (job.colorMode == 1) count = cups().cupsAddOption("print-color-mode", "color", count, &options);
    if (job.colorMode == 2) {
      count = cups().cupsAddOption("print-color-mode", "monochrome", count, &options);
    }
    // Both sides must be above zero; otherwise no media option is sent and the queue picks its
    // paper.
    if (job.paperWidthMm > 0 && job.paperHeightMm > 0) {
      const std::string media = customMediaName(job.paperWidthMm, job.paperHeightMm);
      count = cups().cupsAddOption("media", media.c_str(), count, &options);
    }
    // 4 is the IPP value for landscape.
    if (job.landscape) count = cups().cupsAddOption("orientation-requested", "4", count, &options);
    const int id = cups().cupsPrintFile2(CUPS_HTTP_DEFAULT, job.printer.c_str(), job.pdfPath.c_str(),
                                  job.title.empty() ? "document" : job.title.c_str(), count,
                                  options);
    cups().cupsFreeOptions(count, options);
    // The error text is set only on failure, so a caller must look at the returned id first.
    if (id <= 0 && error) *error = cups().cupsLastErrorString() ? cups().cupsLastErrorString() : "refused";
    return id > 0 ? id : 0;
  }

  JobState jobState(const std::string& printer, int jobId) override {
    cups_job_t* jobs = nullptr;
    // 0 asks for the jobs of all users, and CUPS_WHICHJOBS_ALL includes finished ones. Without the
    // latter a completed job would come back as Unknown.
    const int n = cups().cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, printer.c_str(), 0, CUPS_WHICHJOBS_ALL);
    JobState result = JobState::Unknown;
    for (int i = 0; i < n; ++i) {
      if (jobs[i].id != jobId) continue;
      switch (jobs[i].state) {
        case IPP_JSTATE_PENDING: result = JobState::Pending; break;
        case IPP_JSTATE_HELD: result = JobState::Held; break;
        case IPP_JSTATE_PROCESSING: result = JobState::Processing; break;
        case IPP_JSTATE_STOPPED: result = JobState::Stopped; break;
        case IPP_JSTATE_CANCELED: result = JobState::Cancelled; break;
        case IPP_JSTATE_ABORTED: result = JobState::Aborted; break;
        case IPP_JSTATE_COMPLETED: result = JobState::Completed; break;
      }
    }
    // On failure CUPS returns a negative count: the loop above does not run and there is nothing
    // to free. Unknown then stands both for that and for a job not in the list.
    if (n > 0) cups().cupsFreeJobs(n, jobs);
    return result;
  }
};

// Guards spoolerSlot; both functions that use the slot take it first. As a static inside a
// function it also exists for callers that run during static initialisation.
std::mutex& spoolerMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<PrintSpooler>& spoolerSlot() {
  // The first use puts the CUPS spooler in place unless setSpooler replaces it right away.
  static std::shared_ptr<PrintSpooler> slot = makeCupsSpooler();
  return slot;
}

}  // namespace

// Making the spooler does not load libcups; its first real call does, through cups().
std::shared_ptr<PrintSpooler> makeCupsSpooler() { return std::make_shared<CupsSpooler>(); }

std::string customMediaName(double widthMm, double heightMm) {
  // Fractions of a millimetre are cut off, not rounded: 215.9 by 279.4 gives "Custom.215x279mm".
  auto mm = [](double v) { return std::to_string(static_cast<long long>(std::trunc(v))); };
  return "Custom." + mm(widthMm) + "x" + mm(heightMm) + "mm";
}

std::shared_ptr<PrintSpooler> currentSpooler() {
  std::lock_guard<std::mutex> lock(spoolerMutex());
  // Returns a copy of the shared pointer, so a caller can go on using its spooler after another
  // thread has replaced it.
  return spoolerSlot();
}

void setSpooler(std::shared_ptr<PrintSpooler> spooler) {
  std::lock_guard<std::mutex> lock(spoolerMutex());
  // Null brings the CUPS spooler back. The old spooler may be destroyed here while the mutex is
  // held, so its destructor must not call currentSpooler or setSpooler.
  spoolerSlot() = spooler ? std::move(spooler) : makeCupsSpooler();
}

// The codes are the DMPAPER_ numbers of the Windows device mode. 0 means no match, on which codeAt
// gives a code of its own.
int16_t paperCodeForMedia(const std::string& pwgName) {
  static const std::pair<const char*, int16_t> kTable[] = {
      {"na_letter", 1},      {"na_ledger", 4},      {"na_invoice", 6},    {"na_executive", 7},
      {"iso_a3", 8},         {"iso_a4", 9},         {"iso_a5", 11},       {"jis_b4", 12},
      {"jis_b5", 13},        {"na_foolscap", 14},   {"na_quarto", 15},    {"na_10x14", 16},
      {"na_number-9", 19},   {"na_number-10", 20},  {"na_number-11", 21}, {"na_number-12", 22},
      {"na_number-14", 23},  {"iso_dl", 27},        {"iso_c5", 28},       {"iso_c3", 29},
      {"iso_c4", 30},        {"iso_c6", 31},        {"iso_b4", 33},       {"iso_b5", 34},
      {"iso_b6", 35},        {"na_monarch", 37},    {"na_personal", 38},  {"na_legal", 5},
      {"iso_a6", 70},        {"jpn_hagaki", 43},    {"iso_a2", 66},
  };
  // A PWG name is "class_size_WxHunit": the part before the dimensions decides.
  const size_t last = pwgName.rfind('_');
  // "iso_a4_210x297mm" is cut to "iso_a4" and gives 9. The dimensions have to be there: a bare
  // "iso_a4" would be cut to "iso" and give 0.
  const std::string stem = last == std::string::npos ? pwgName : pwgName.substr(0, last);
  for (const auto& [name, code] : kTable) {
    if (stem == name) return code;
  }
  return 0;
}

// Combines state, reasons and acceptance into one word. State 4 with the reason
// "media-empty-error" gives PRINTER_STATUS_BUSY and PRINTER_STATUS_PAPER_OUT together.
uint32_t statusWordForCupsState(int state, const std::vector<std::string>& reasons,
                                bool acceptingJobs) {
  uint32_t word = 0;
  if (state == 4) word |= PRINTER_STATUS_BUSY;
  if (state == 5) word |= PRINTER_STATUS_PAUSED;
  static const std::pair<const char*, uint32_t> kReasons[] = {
      {"paused", PRINTER_STATUS_PAUSED},
      {"moving-to-paused", PRINTER_STATUS_PAUSED},
      {"door-open", PRINTER_STATUS_DOOR_OPEN},
      {"cover-open", PRINTER_STATUS_DOOR_OPEN},
      {"interlock-open", PRINTER_STATUS_DOOR_OPEN},
      {"offline", PRINTER_STATUS_OFFLINE},
      {"shutdown", PRINTER_STATUS_OFFLINE},
      {"connecting-to-device", PRINTER_STATUS_WAITING},
      {"timed-out", PRINTER_STATUS_OFFLINE},
      {"media-jam", PRINTER_STATUS_PAPER_JAM},
      {"media-empty", PRINTER_STATUS_PAPER_OUT},
      {"media-needed", PRINTER_STATUS_PAPER_OUT},
      {"toner-low", PRINTER_STATUS_TONER_LOW},
      {"toner-empty", PRINTER_STATUS_NO_TONER},
      {"marker-supply-empty", PRINTER_STATUS_NO_TONER},
      {"spool-area-full", PRINTER_STATUS_ERROR},
      {"other", PRINTER_STATUS_ERROR},
  };
  // Taken by value, because the suffix is cut off the copy while the caller's list stays as it is.
  for (std::string reason : reasons) {
    for (const char* suffix : {"-report", "-warning", "-error"}) {
      const size_t n = std::strlen(suffix);
      // The reason must be longer than the suffix, so something is left to look up.
      // "toner-low-warning" becomes "toner-low"; at most one suffix is removed.
      if (reason.size() > n && reason.compare(reason.size() - n, n, suffix) == 0) {
        reason.erase(reason.size() - n);
        break;
      }
    }
    for (const auto& [name, bit] : kReasons) {
      // A reason that is not in the table, such as "none", adds nothing.
      if (reason == name) word |= bit;
    }
  }
  if (!acceptingJobs) word |= PRINTER_STATUS_NOT_AVAILABLE;
  return word;
}

void fillNameSlot(const std::string& utf8, char16_t (&slot)[64]) {
  // The zeros end a shorter name and clear the rest of the slot. A name that takes all 64 units
  // has no closing zero, so readers must stop at 64.
  std::memset(slot, 0, sizeof slot);
  const std::u16string text = detail::utf8ToUtf16(utf8);
  // A high surrogate at the cut would lose its partner.
  const size_t n = Vesk::utf::unitsWithin(text, 64);
  for (size_t i = 0; i < n; ++i) slot[i] = text[i];
}

}  // namespace desk
