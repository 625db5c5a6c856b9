// The library is assembled from the package archives; this unit only anchors the link.
