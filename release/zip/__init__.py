"""The ZIP writer that makes the downloads the same for the same source."""
