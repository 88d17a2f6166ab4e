"""The one exception that the engine and its helpers raise for a request
they decline. Its text is the Spanish message the user sees, as it stands;
the place that catches it puts it in its reply."""


class Refusal(Exception):
    """A request declined, with the message for the user."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def reply(self) -> dict:
        """The "ok": false reply that carries the message."""
        return {"ok": False, "error": self.message}
