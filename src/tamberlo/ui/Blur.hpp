#pragma once
// The one blur of the program's drawings: the pill's shadow and glow and the penguin's shadows.
//
//     QImage image(size, QImage::Format_ARGB32_Premultiplied);   // the shape, filled, with room
//     gaussianBlur(image, sigma);                                 // of about 3 sigma around it
//
// Three running-sum box blurs in each direction approximate a Gaussian; pixels outside the
// image count as transparent. Any thread, one image at a time.

class QImage;

namespace tamberlo {

// Blurs `image` (Format_ARGB32_Premultiplied) in place with a Gaussian of deviation `sigma`
// pixels; below half a pixel the image stays as it is.
void gaussianBlur(QImage& image, double sigma);

}  // namespace tamberlo
