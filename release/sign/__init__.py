"""The publisher's signing of the downloads, and anyone's proof of it."""
