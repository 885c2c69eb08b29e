#pragma once
// Every text of file transfer that the user sees or that the history stores, in one place.
#include <string_view>

namespace cv::files::text {

// Path refusals.
inline constexpr std::string_view kEmptyPath = "leerer Pfad";
inline constexpr std::string_view kAbsolutePath = "absoluter Pfad";
inline constexpr std::string_view kDotComponent = "Pfad enthält '..' oder '.'";
inline constexpr std::string_view kEmptyComponent = "leere Pfadkomponente";
inline constexpr std::string_view kNulInPath = "NUL-Zeichen im Pfad";
inline constexpr std::string_view kForbiddenChar = "unzulässiges Zeichen ";
inline constexpr std::string_view kTrailingDotOrSpace = "Name endet auf Punkt oder Leerzeichen";
inline constexpr std::string_view kReservedName = "reservierter Windows-Name: ";
inline constexpr std::string_view kComponentTooLong = "Pfadkomponente zu lang";

// Failures of one file.
inline constexpr std::string_view kIoError = "E/A-Fehler: ";
inline constexpr std::string_view kFrameError = "Protokollfehler: ";
inline constexpr std::string_view kBadPath = "Ungültiger Pfad: ";
inline constexpr std::string_view kProtocol = "Protokollverletzung: ";
inline constexpr std::string_view kChecksumMismatch = "Prüfsumme stimmt nicht überein";
inline constexpr std::string_view kSizeMismatch = "Dateigröße stimmt nicht überein";
inline constexpr std::string_view kCannotResume = "Fortsetzen nicht möglich: ";
inline constexpr std::string_view kSourceChanged = "Quelldatei hat sich während der Übertragung geändert";

// Protocol and resume details.
inline constexpr std::string_view kHeaderWithoutEntry = "Header ohne Dateieintrag";
inline constexpr std::string_view kDataForDirectory = "Daten für ein Verzeichnis";
inline constexpr std::string_view kFolderUnresolvable = "Zielordner nicht auflösbar";
inline constexpr std::string_view kOutsideFolder = "Ziel außerhalb des Zielordners";
inline constexpr std::string_view kOffsetPastEnd = "Offset hinter dem Dateiende";
inline constexpr std::string_view kChunkTooLarge = "Chunk zu groß";
inline constexpr std::string_view kFinishLost = "Abschluss abgebrochen";
inline constexpr std::string_view kPartShorter = "Teildatei ist kürzer als der Offset";
inline constexpr std::string_view kEarlyEof = "early eof";
inline constexpr std::string_view kBackgroundFailed = "background task failed";

// Collection notes.
inline constexpr std::string_view kLinkSkipped = "Verknüpfung übersprungen: ";
inline constexpr std::string_view kNotReadable = "Nicht lesbar: ";
inline constexpr std::string_view kEntryNotReadableIn = "Eintrag nicht lesbar in ";
inline constexpr std::string_view kFolderNotReadable = "Ordner nicht lesbar: ";
inline constexpr std::string_view kFileNotReadable = "Datei nicht lesbar: ";

// Names of transfers.
inline constexpr std::string_view kAnd = " und ";
inline constexpr std::string_view kMore = " weitere";
inline constexpr std::string_view kFilesName = "Dateien";

// History.
inline constexpr std::string_view kInterrupted = "Unterbrochen";
inline constexpr std::string_view kDisconnected = "Verbindung getrennt";
inline constexpr std::string_view kReceiverFailed = "Fehler beim Empfänger";
inline constexpr std::string_view kHistoryUnreadable = "transfers.json unlesbar: ";
inline constexpr std::string_view kHistoryNotWritten = "transfers.json konnte nicht geschrieben werden: ";
// The warnings of a history the start could not read whole.
inline constexpr std::string_view kWarningHistoryReset = "transfers_reset";
inline constexpr std::string_view kWarningHistoryPartly = "transfers_partly";

// Sending.
inline constexpr std::string_view kNotConnected = "Nicht verbunden";
inline constexpr std::string_view kFilesUnreadable = "Dateien nicht lesbar: ";
inline constexpr std::string_view kNoFiles = "Keine Dateien ausgewählt";
inline constexpr std::string_view kCollectionStopped = "abgebrochen, der Agent wird beendet";
inline constexpr std::string_view kOfferTooLarge = "Zu viele Dateien für eine Übertragung";

// Receiving.
inline constexpr std::string_view kReceived = "Empfangen: ";
inline constexpr std::string_view kCorruptUpdate = "Das empfangene Update ist beschädigt und wurde verworfen.";

// UI requests.
inline constexpr std::string_view kUnknownTransfer = "Unbekannter Transfer";
// A NUL would cut a Windows path short and another file would be sent.
inline constexpr std::string_view kPathControlChar = "Ein Pfad im Feld „paths“ enthält ein Steuerzeichen";

// Clipboard fetches.
inline constexpr std::string_view kUnknownFileIndex = "Unbekannter Dateiindex";
inline constexpr std::string_view kFetchTimeout = "Zeitüberschreitung beim Abruf der Datei";
inline constexpr std::string_view kHeaderInvalid = "Dateikopf ungültig";
inline constexpr std::string_view kBadBlockSize = "Ungültige Blockgröße";

}  // namespace cv::files::text
