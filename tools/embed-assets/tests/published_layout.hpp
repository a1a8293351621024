// The keys of the published front end's file table, in slot order: its hash key
// 0xe207de9eb6020399 and displacement pairs (0,30) (2,0) (0,5) (2,7) (0,23) (0,15) (1,11) place
// each key on the slot of its position.
#pragma once

namespace dorv::embed::testing {

// Index i is the slot the check-mode test expects for its key. Reordering, adding or removing an
// entry breaks that test unless the hash key and the seven displacement pairs change to match. The
// 32 entries exactly fill the 32 slots the test passes.
inline constexpr const char* kPublishedFileKeys[] = {
    "/index.html",
    "/assets/rolldown-runtime-Dd_uD5pT.js",
    "/assets/familjen-grotesk-latin-ext-wght-normal-Cvgdx4cy.woff2",
    "/assets/fragment-mono-latin-400-normal-yxdJ5AmL.woff2",
    "/assets/EmbedPdfView-BavDiDuR.css",
    "/assets/PdfEditor-ClFrAG95.js",
    "/assets/browser-BKLM0ThC-IxjwuOIz-Bt1UWlEy.js",
    "/assets/bricolage-grotesque-vietnamese-wght-normal-BUzh504Q.woff2",
    "/assets/worker-engine-m0rlHn8R-LvgoYXq0.js",
    "/assets/obsidian-DWEZ5SwI.svg",
    "/assets/dist-js-7ZGiVjLe.js",
    "/assets/fullLogo-DeVP2eUq.svg",
    "/assets/recorderBar-Cz4ScIid.js",
    "/assets/familjen-grotesk-vietnamese-wght-normal-DKRsWTd7.woff2",
    "/assets/direct-engine-DdrQKpgq-B5YOwet-.js",
    "/assets/pdfium-RAgkpwfK.wasm",
    "/assets/EmbedPdfView-D4eYFZmE.js",
    "/assets/bricolage-grotesque-latin-wght-normal-DLoelf7F.woff2",
    "/assets/familjen-grotesk-latin-wght-normal-CfZa4wxB.woff2",
    "/recorder-bar.html",
    "/assets/main-WCL0vSYs.js",
    "/assets/pdf-BpXhpsXi.js",
    "/assets/fragment-mono-latin-400-normal-BYwT3kSJ.woff",
    "/assets/styles-Bevox6EX.css",
    "/assets/fragment-mono-latin-ext-400-normal-BbKYyvR9.woff2",
    "/third-party-notices.txt",
    "/assets/main-CxltWa5_.css",
    "/assets/fragment-mono-latin-ext-400-normal-CT4YFKeK.woff",
    "/assets/pdf.worker.min-Dswkl-cV.mjs",
    "/assets/bricolage-grotesque-latin-ext-wght-normal-CcLUaPy7.woff2",
    "/assets/es-C0NPKMrT.js",
    "/assets/styles-DCkDM_cg.js",
};

}  // namespace dorv::embed::testing
