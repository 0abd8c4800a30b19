/*
 * Carries a page's print options from JSON to the engine's page settings and to a spooler job, and
 * words the outcome as JSON. readPrintSettings fills the structure, and checkPrintSettings judges
 * its values, an empty result meaning that the print may go on. pdfSettingsOf describes the page
 * for the PDF and pdfOutcome reports how making it ended. For a printer, startPrintJob submits the
 * finished file and jobOutcome translates the job's state.
 */
#include "zrkwebview/printing/print-settings.h"

#include <type_traits>

#include "vesk/utf.h"
#include "zrkwebview/http-plugins/payload.h"

namespace zrk {

namespace {

namespace payload = plugin::payload;

// The field's type picks the reader and its current value is the fallback, so the defaults stay in
// PrintSettings alone. A type other than bool, string or double is read as int.
template <typename T>
void readInto(const nlohmann::json& o, const char* key, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = payload::boolOr(o, key, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = payload::stringOr(o, key, out);
  } else if constexpr (std::is_same_v<T, double>) {
    out = payload::realOf(o, key).value_or(out);
  } else {
    out = payload::integerOr<int>(o, key, out);
  }
}

}  // namespace

PrintSettings readPrintSettings(const nlohmann::json& o) {
  PrintSettings s;
  // Options that are no object give plain defaults, whose paper size of 0 makes checkPrintSettings
  // answer code 2.
  if (!o.is_object()) return s;
  s.handler = payload::integer<uint32_t>(o, "handler");
  readInto(o, "printer", s.printer);
  readInto(o, "drawHeaderAndFooter", s.drawHeaderAndFooter);
  // The flag has to be read first: while it is false, header and footer stay empty even if the
  // page sent them.
  if (s.drawHeaderAndFooter) {
    readInto(o, "header", s.header);
    readInto(o, "footer", s.footer);
  }
  readInto(o, "drawBackground", s.drawBackground);
  readInto(o, "marginLeft", s.marginLeft);
  readInto(o, "marginTop", s.marginTop);
  readInto(o, "marginRight", s.marginRight);
  readInto(o, "marginBottom", s.marginBottom);
  readInto(o, "paperWidth", s.paperWidth);
  readInto(o, "paperHeight", s.paperHeight);
  readInto(o, "orientation", s.orientation);
  readInto(o, "copies", s.copies);
  readInto(o, "colorMode", s.colorMode);
  readInto(o, "scaleFactor", s.scaleFactor);
  // The page's text of the file's path: its bytes, a name that is no UTF-8 escaped in it.
  s.pdfFile = Vesk::utf::textToBytes(payload::stringOr(o, "pdfFile"));
  return s;
}

// The floating-point divisor keeps the fraction: 210 mm gives about 8.27 inches.
double millimetresToInches(int millimetres) { return millimetres / 25.4; }

nlohmann::json printSucceeded() { return nlohmann::json{{"result", true}}; }

nlohmann::json printFailed(int code, const std::string& message) {
  return nlohmann::json{{"result", false}, {"error", {{"code", code}, {"message", message}}}};
}

std::optional<nlohmann::json> checkPrintSettings(const PrintSettings& s) {
  // Zero is the unset default and gets code 2. A negative length passes this line and fails in the
  // table, where a width of -5 alone gives "Failed to put_PageWidth".
  if (s.paperWidth == 0 || s.paperHeight == 0) return printFailed(2, "Paper size missed.");
  const std::pair<bool, const char*> checks[] = {
      {s.marginLeft >= 0, "MarginLeft"},
      {s.marginTop >= 0, "MarginTop"},
      {s.marginRight >= 0, "MarginRight"},
      {s.marginBottom >= 0, "MarginBottom"},
      {s.orientation == 0 || s.orientation == 1, "Orientation"},
      {s.paperWidth > 0, "PageWidth"},
      {s.paperHeight > 0, "PageHeight"},
      {s.scaleFactor >= 0.1 && s.scaleFactor <= 2.0, "ScaleFactor"},
      {s.copies >= 1, "Copies"},
      {s.colorMode >= 0 && s.colorMode <= 2, "ColorMode"},
  };
  // The table's order decides which failure is reported: marginLeft -1 together with copies 0
  // names MarginLeft. A NaN scale is refused too, since its comparisons are false.
  for (const auto& [ok, property] : checks) {
    if (!ok) return printFailed(1, std::string("Failed to put_") + property);
  }
  return std::nullopt;
}

// Copies and colour mode are not carried over here; startPrintJob puts them into the spooler job.
desk::web::PdfSettings pdfSettingsOf(const PrintSettings& s) {
  desk::web::PdfSettings p;
  p.paperWidth = millimetresToInches(s.paperWidth);
  p.paperHeight = millimetresToInches(s.paperHeight);
  p.marginLeft = millimetresToInches(s.marginLeft);
  p.marginTop = millimetresToInches(s.marginTop);
  p.marginRight = millimetresToInches(s.marginRight);
  p.marginBottom = millimetresToInches(s.marginBottom);
  p.scale = s.scaleFactor;
  p.landscape = s.orientation == 1;
  p.displayHeaderFooter = s.drawHeaderAndFooter;
  if (s.drawHeaderAndFooter) {
    p.headerTitle = s.header;
    p.footerUri = s.footer;
  }
  return p;
}

nlohmann::json pdfOutcome(desk::web::Result result, bool toPrinter) {
  using desk::web::Result;
  switch (result) {
    case Result::ok: return printSucceeded();
    case Result::invalidArgument: return printFailed(2, "Invalid arguments.");
    case Result::closed: return printFailed(4, "Aborted.");
    default: return printFailed(5, toPrinter ? "Failed to print" : "Failed to print to pdf.");
  }
}

PrintStart startPrintJob(const PrintSettings& s, const std::string& pdfPath,
                         desk::PrintSpooler& spooler) {
  PrintStart start;
  start.printer = s.printer.empty() ? spooler.defaultPrinter() : s.printer;
  // A name still empty at this point means there is no default printer either, so the spooler is
  // not asked and the print ends with code 3.
  const std::optional<desk::PrinterState> printer =
      start.printer.empty() ? std::nullopt : spooler.printer(start.printer);
  if (!printer || printer->state == desk::PrinterState::Kind::Stopped || !printer->accepting) {
    start.outcome = printFailed(3, "Printer is unavailable.");
    return start;
  }
  desk::PrintJob job;
  job.printer = start.printer;
  job.pdfPath = pdfPath;
  job.title = "document";
  // The count is raised to at least 1 here as well, so this step does not depend on
  // checkPrintSettings having run.
  job.copies = s.copies < 1 ? 1 : s.copies;
  job.colorMode = s.colorMode;
  job.paperWidthMm = s.paperWidth;
  job.paperHeightMm = s.paperHeight;
  job.landscape = s.orientation == 1;
  std::string error;
  start.jobId = spooler.submit(job, &error);
  // Only a positive id is a job to follow; then outcome stays empty and the result comes later
  // from jobOutcome.
  if (start.jobId <= 0) start.outcome = printFailed(5, "Failed to print");
  return start;
}

std::optional<nlohmann::json> jobOutcome(desk::JobState state) {
  switch (state) {
    case desk::JobState::Pending:
    case desk::JobState::Held:
    case desk::JobState::Processing: return std::nullopt;
    case desk::JobState::Completed: return printSucceeded();
    case desk::JobState::Cancelled: return printFailed(4, "Aborted.");
    case desk::JobState::Stopped: return printFailed(3, "Printer is unavailable.");
    case desk::JobState::Aborted:
    case desk::JobState::Unknown:
    // A state not listed above counts as a failure rather than as still running, so a caller
    // waiting for an outcome gets one.
    default: return printFailed(5, "Failed to print");
  }
}

}  // namespace zrk
