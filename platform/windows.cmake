# platform/ for Windows: each interface with Windows' own API.
