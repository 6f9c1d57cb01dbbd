import { Component, type ErrorInfo, type ReactNode } from 'react';
import { setPage, setPageProps, type AppDispatch } from '../core/store';
import './app.css';

export const PAGE_FAULT_TEXT = 'Не удалось показать эту страницу.';
export const PAGE_FAULT_BACK = 'На главную';

interface Props {
  dispatch: AppDispatch;
  children: ReactNode;
}

// A fault while drawing a page ends that page only: the title bar and the
// sidebar live outside, and the frame shows a plain message with a way home.
// The frame keys this boundary with the page, so the next page starts clean.
export class PageBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('Page failed:', error instanceof Error ? error.message : String(error), info.componentStack ?? '');
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const home = () => {
      this.props.dispatch(setPage('index'));
      this.props.dispatch(setPageProps(undefined));
    };
    return (
      <div className="page-fault">
        <p className="page-fault-text">{PAGE_FAULT_TEXT}</p>
        <button type="button" className="page-fault-back" onClick={home}>
          {PAGE_FAULT_BACK}
        </button>
      </div>
    );
  }
}
