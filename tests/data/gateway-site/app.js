// Writes a marker into the page once the image has loaded and the stylesheet applies, so a
// headless browser's DOM shows that all three resources came through.
function report() {
  const picture = document.getElementById("picture");
  const styled = getComputedStyle(document.body).backgroundColor === "rgb(224, 242, 241)";
  const loaded = picture.complete && picture.naturalWidth > 0;
  document.getElementById("status").textContent = loaded && styled
      ? "gateway-ok image " + picture.naturalWidth + "x" + picture.naturalHeight
      : "gateway-failed image=" + loaded + " style=" + styled;
}

const picture = document.getElementById("picture");
if (picture.complete) {
  report();
} else {
  picture.addEventListener("load", report);
  picture.addEventListener("error", report);
}
