/*
 * Answers the page's printer commands by turning spooler records into JSON and by passing print
 * jobs on to the webview. A command arrives at invoke, which picks a handler from a table by name;
 * the handler reads its options from the payload and returns a reply. Listing and paper queries
 * ask the current spooler afresh on each call, and nothing is kept between calls. Printing is
 * different: its reply says only that the request was taken, and the outcome travels over the
 * page's channel.
 */
#include "zrkwebview/http-plugins/printer/printer-plugin.h"

#include <stdexcept>
#include <string_view>

#include "desk/services/spooler.h"
#include "vesk/tstring.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/replies.h"
#include "zrkwebview/http/http-message.h"
#include "zrkwebview/http/http-responses.h"
#include "zrkwebview/printing/print-settings.h"
#include "zrkwebview/webview/webview.h"

namespace zrk::plugin {

namespace {

using json = nlohmann::json;

// The name in a 64-unit slot, up to its first NUL or the end of the slot.
std::string slotText(const char16_t (&slot)[64]) {
  // The bound is tested before the slot is read, so a name that fills all 64 units without a NUL
  // stops at n = 64 and is not read past.
  size_t n = 0;
  while (n < 64 && slot[n] != 0) ++n;
  return Vesk::TString(slot, n).utf8String();
}

// A width of 2159 becomes 215, so sizes given to the page can be up to 0.9 mm short.
json paperRecord(const desk::PaperRecord& paper) {
  // Tenths of a millimetre to whole millimetres, cut towards zero.
  return json{{"id", paper.code},
              {"name", slotText(paper.name)},
              {"width", paper.width / 10},
              {"height", paper.height / 10},
              {"unit", "mm"}};
}

}  // namespace

// The first matching test wins, so the order is the priority when several bits are set: busy
// together with offline gives 1, not 3. A nonzero word with none of the tested bits gives 6.
int printerStatusCode(uint32_t word) {
  if (word == 0) return 0;
  if (word & desk::PRINTER_STATUS_BUSY) return 1;
  if (word & desk::PRINTER_STATUS_DOOR_OPEN) return 2;
  if (word & desk::PRINTER_STATUS_OFFLINE) return 3;
  if (word & desk::PRINTER_STATUS_WAITING) return 4;
  if (word & desk::PRINTER_STATUS_WARMING_UP) return 5;
  if (word & desk::PRINTER_STATUS_NOT_AVAILABLE) return 7;
  return 6;
}

json listPaperSizes(const std::string& printer) {
  const auto papers = desk::currentSpooler()->papers(printer);
  // An unreadable list and an empty one end the same way. The exception becomes a 400 for the
  // papers command, while listPrinters catches it per printer.
  if (!papers || papers->empty()) {
    throw std::runtime_error("Failed to retrieve paper sizes for " + printer);
  }
  json list = json::array();
  for (const desk::PaperRecord& paper : *papers) list.push_back(paperRecord(paper));
  return list;
}

json listPrinters(bool fullinfo) {
  // Stays null when there are no printers, so the page gets JSON null rather than an empty array;
  // the first push_back turns it into an array.
  json result;  // null
  auto spooler = desk::currentSpooler();
  const auto printers = spooler->printers();
  if (!printers || printers->empty()) return result;
  const std::string defaultName = spooler->defaultPrinter();
  for (const desk::PrinterRecord& p : *printers) {
    // The printer's own default settings decide when present; the device is asked only without
    // them.
    const bool color = p.defaults ? p.defaults->color == desk::DMCOLOR_COLOR
                                  : spooler->colorDevice(p.name) == 1;
    // With no default printer the name is empty, and the extra test keeps an unnamed record from
    // being marked as default.
    json record{{"name", p.name},
                {"driver", p.driver},
                {"port", p.port},
                {"status", printerStatusCode(p.status)},
                {"default", !defaultName.empty() && p.name == defaultName},
                {"color", color},
                {"attributes", p.attributes}};
    if (p.server) record["server"] = *p.server;
    if (p.location) record["location"] = *p.location;
    if (fullinfo) {
      try {
        json papers = listPaperSizes(p.name);
        // Stored before the default is searched for, so a default paper size that matches no
        // listed id leaves out only defaultPaper.
        record["supportedPapers"] = papers;
        if (p.defaults) {
          for (const json& paper : papers) {
            if (paper["id"].get<int>() == p.defaults->paperSize) {
              record["defaultPaper"] = paper;
              break;
            }
          }
        }
      } catch (const std::exception&) {
        // A printer whose papers cannot be read is listed without them.
      }
    }
    result.push_back(std::move(record));
  }
  return result;
}

std::shared_ptr<http::HttpResponse> PrinterPlugin::list(const json& payload) {
  return replies::json(listPrinters(payload::boolOr(payload, "fullinfo", false)));
}

std::shared_ptr<http::HttpResponse> PrinterPlugin::papers(const json& payload) {
  const std::string printer = payload::stringOr(payload, "printer");
  if (printer.empty()) return replies::error(400, "Missing printer name");
  // The spooler takes C strings: a NUL would name the printer before it.
  if (printer.find('\0') != std::string::npos) {
    return replies::error(400, "Invalid printer name: it holds a NUL character.");
  }
  return replies::json(listPaperSizes(printer));
}

std::shared_ptr<http::HttpResponse> PrinterPlugin::print(const json& payload,
                                                         zrk::Webview* webview) {
  // The spooler and the file system take C strings: a printer or file named with a NUL would
  // print to the one named before it. Refused as arguments the print cannot take, through the
  // page's channel like every other outcome.
  const PrintSettings settings = readPrintSettings(payload);
  if (settings.printer.find('\0') != std::string::npos ||
      settings.pdfFile.find('\0') != std::string::npos) {
    // Without a handler the refusal goes unreported, since the reply is 200 either way.
    if (settings.handler) webview->sendChannelData(*settings.handler, printFailed(2, "Invalid arguments."));
    return replies::ok();
  }
  // The settings read above serve only the check; the webview receives the raw payload.
  webview->print(payload);
  return replies::ok();
}

std::shared_ptr<Vesk::TObject> PrinterPlugin::invoke(const std::string& command,
                                                     zrk::Webview* webview,
                                                     http::HttpResponseConnection* connection,
                                                     http::HttpRequest* request,
                                                     const json& payload) {
  (void)connection;
  if (webview == nullptr || request == nullptr) return nullptr;
  const CommandTable table{
      {"list", [](const json& p, zrk::Webview*, http::HttpRequest*) { return list(p); }},
      {"papers", [](const json& p, zrk::Webview*, http::HttpRequest*) { return papers(p); }},
      {"print", [](const json& p, zrk::Webview* w, http::HttpRequest*) { return print(p, w); }},
  };
  return runCommandOr400(table, command, payload, webview, request);
}

void registerPrinterPlugin() {
  registerPluginOnce<PrinterPlugin>("printer", "Printer plugin", "1.0");
}

}  // namespace zrk::plugin
