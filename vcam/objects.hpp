#pragma once
// The camera source's COM classes, as the entry points and each other create them.
#include <windows.h>
#include <mfidl.h>

namespace cv::vcam {

// A class factory with reference count 1.
IClassFactory* new_source_factory() noexcept;
// An activation object owning `attributes` (its reference is taken over), reference count 1.
IMFActivate* new_source_activate(IMFAttributes* attributes) noexcept;
// A new media source from the activation object's attributes.
HRESULT create_media_source(IMFAttributes* activation_attributes, IMFMediaSource** out) noexcept;

}  // namespace cv::vcam
