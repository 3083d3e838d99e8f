# storage/ for Windows.
