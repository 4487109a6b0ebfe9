import QtQuick
import Corvane.Design

// image, video, sheet or audio.
QelAssetIcon {
    property string glyph: "sheet"
    path: glyph === "image" ? "assets/icons/filetype/image-photo.svg"
        : glyph === "video" ? "assets/icons/filetype/video.svg"
        : glyph === "audio" ? "assets/icons/filetype/audio.svg"
        : "assets/icons/filetype/doc-sheet.svg"
}
